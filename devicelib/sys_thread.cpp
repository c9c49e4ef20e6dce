/*
 * Runs a callable on a pthread with a fixed stack size. Start passes the heap-allocated body to
 * Entry, which runs and frees it on the new thread. From then on started_ marks a thread that
 * still has to be joined; a move transfers the mark, so one object at a time is responsible for
 * the join.
 */
#include "devicelib/sys_thread.h"

#include <exception>
#include <system_error>

namespace qv {

void TSysThread::Start(std::unique_ptr<TBody> body) {
  pthread_attr_t attr;
  int error = pthread_attr_init(&attr);
  if (error == 0) {
    error = pthread_attr_setstacksize(&attr, kThreadStackSize);
    if (error == 0) error = pthread_create(&handle_, &attr, &TSysThread::Entry, body.get());
    pthread_attr_destroy(&attr);
  }
  // On failure body still owns the callable and frees it as the exception leaves.
  if (error != 0) throw std::system_error(error, std::system_category(), "pthread_create");
  body.release();  // the thread owns it now
  started_ = true;
}

void* TSysThread::Entry(void* body) noexcept {
  // An exception that leaves the body ends the program, as it does on a std::thread.
  std::unique_ptr<TBody>(static_cast<TBody*>(body))->Run();
  return nullptr;
}

TSysThread::~TSysThread() {
  if (started_) std::terminate();
}

TSysThread::TSysThread(TSysThread&& other) noexcept
    : handle_(other.handle_), started_(std::exchange(other.started_, false)) {}

TSysThread& TSysThread::operator=(TSysThread&& other) noexcept {
  if (this != &other) {
    // Overwriting the handle would lose a thread that still has to be joined.
    if (started_) std::terminate();
    handle_ = other.handle_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

void TSysThread::Join() {
  if (!started_) throw std::system_error(std::make_error_code(std::errc::invalid_argument));
  if (IsCurrent()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  const int error = pthread_join(handle_, nullptr);
  // started_ stays set when the join fails, so the object still counts as joinable.
  if (error != 0) throw std::system_error(error, std::system_category(), "pthread_join");
  started_ = false;
}

bool TSysThread::IsCurrent() const noexcept {
  return started_ && pthread_equal(handle_, pthread_self()) != 0;
}

void TSysThread::SetName(const char* name) noexcept {
  if (started_) pthread_setname_np(handle_, name);
}

uint64_t CurrentThreadNumber() noexcept {
  return static_cast<uint64_t>(pthread_self());
}

}  // namespace qv
