// The program's own threads. Every thread it starts gets a stack of kThreadStackSize bytes, set
// explicitly: glibc would take a thread's default stack from the shell's stack limit
// (`ulimit -s`), which may be far smaller than the depth the reader threads and the runs need.
//
// Used as std::thread: the body starts at once with its arguments moved in, the owner joins it
// before the object goes (an object destroyed while still joinable ends the program, as a
// std::thread does), and a thread is never detached. The pthread calls live here alone.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qv {

// 4 MiB, for every thread of the program's own.
inline constexpr size_t kThreadStackSize = 4 * 1024 * 1024;

class TSysThread {
 public:
  TSysThread() noexcept = default;
  // Starts f(args...) on a new thread (a member function with its object first, as
  // std::thread takes it). Throws std::system_error when no thread can be started.
  template <class F, class... Args>
  requires(!std::is_same_v<std::remove_cvref_t<F>, TSysThread>) explicit TSysThread(
      F&& f, Args&&... args) {
    auto call = [fn = std::forward<F>(f),
                 bound = std::make_tuple(std::forward<Args>(args)...)]() mutable {
      std::apply([&fn](auto&... a) { std::invoke(std::move(fn), std::move(a)...); }, bound);
    };
    Start(std::make_unique<TBodyOf<decltype(call)>>(std::move(call)));
  }
  ~TSysThread();
  TSysThread(TSysThread&& other) noexcept;
  TSysThread& operator=(TSysThread&& other) noexcept;
  TSysThread(const TSysThread&) = delete;
  TSysThread& operator=(const TSysThread&) = delete;

  // Started and not joined yet.
  bool Joinable() const noexcept { return started_; }
  // Waits for the body's end. Throws std::system_error for a thread that is not joinable or is
  // the calling thread itself.
  void Join();
  // The calling thread is this one.
  bool IsCurrent() const noexcept;
  // The name the system shows for the thread (at most 15 characters); best effort.
  void SetName(const char* name) noexcept;

 private:
  struct TBody {
    virtual ~TBody() = default;
    virtual void Run() = 0;
  };
  template <class C>
  struct TBodyOf final : TBody {
    explicit TBodyOf(C c) : call(std::move(c)) {}
    void Run() override { call(); }
    C call;
  };

  void Start(std::unique_ptr<TBody> body);
  static void* Entry(void* body) noexcept;

  pthread_t handle_{};
  bool started_ = false;
};

// The calling thread's number, as the log's thread column shows it.
uint64_t CurrentThreadNumber() noexcept;

}  // namespace qv
