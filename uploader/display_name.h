// The name under which a device object is shown and logged.
#pragma once

#include <string>

namespace qv {

class TQV_BaseDevice;

// Empty for no device; a LAN device (type QV_Remote) by its host name, or its IP address when
// it has none; a USB device by its USB display name; any other device by its text.
std::string DeviceDisplayName(TQV_BaseDevice* device);

}  // namespace qv
