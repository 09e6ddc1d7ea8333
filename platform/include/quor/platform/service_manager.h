// The service control manager.
//
// Service records live where Windows keeps them, under
// HKLM\System\CurrentControlSet\Services\<name> with the values "Start", "Type", "ErrorControl"
// and "ImagePath", so that a look at the registry tells whether a service is installed. A
// started service is its image run as a daemon (see launchDetached); its pid and start time are
// recorded in <runtime>/services/<name>.pid. The service counts as
//   stopped        when no recorded process lives,
//   start pending  while the process lives but its socket <runtime>/<name>.sock does not yet
//                  accept connections (the host opens it once the driver is loaded),
//   running        once the socket accepts a connection,
//   stop pending   after a stop request (SIGTERM to the recorded pid) until the process ends.
// Where systemd runs the machine and has a unit <name>.service, a service of the system's own
// locations (no QUORVANE_ROOT) is started through systemd (`systemctl start`), whose unit runs
// the image through scmRunServiceHere, so that it lives in the unit's control group with the
// unit's sandbox; elsewhere it is started as a daemon of its own.
// Creating, starting, stopping and deleting services needs root: asking for those rights as
// another user gives ERROR_ACCESS_DENIED (5), as the service control manager does for a user
// who is not an administrator. A service deleted while it runs stays registered (marked for
// delete) until it is seen stopped.
//
// The calls mirror the Win32 functions and return their error codes instead of raising.
#pragma once

#include <cstdint>
#include <string>

namespace quor::platform {

inline constexpr std::uint32_t SERVICE_STOPPED = 1;
inline constexpr std::uint32_t SERVICE_START_PENDING = 2;
inline constexpr std::uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr std::uint32_t SERVICE_RUNNING = 4;

inline constexpr std::uint32_t SERVICE_KERNEL_DRIVER = 1;
inline constexpr std::uint32_t SERVICE_BOOT_START = 0;
inline constexpr std::uint32_t SERVICE_SYSTEM_START = 1;
inline constexpr std::uint32_t SERVICE_AUTO_START = 2;
inline constexpr std::uint32_t SERVICE_DEMAND_START = 3;
inline constexpr std::uint32_t SERVICE_DISABLED = 4;
inline constexpr std::uint32_t SERVICE_ERROR_NORMAL = 1;
inline constexpr std::uint32_t SERVICE_NO_CHANGE = 0xFFFFFFFF;

inline constexpr std::uint32_t SC_MANAGER_CONNECT = 0x0001;
inline constexpr std::uint32_t SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr std::uint32_t SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr std::uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;

inline constexpr std::uint32_t SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr std::uint32_t SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr std::uint32_t SERVICE_QUERY_STATUS = 0x0004;
inline constexpr std::uint32_t SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr std::uint32_t SERVICE_START = 0x0010;
inline constexpr std::uint32_t SERVICE_STOP = 0x0020;
inline constexpr std::uint32_t SERVICE_INTERROGATE = 0x0080;
inline constexpr std::uint32_t SERVICE_DELETE = 0x10000;  // the standard DELETE right
inline constexpr std::uint32_t SERVICE_READ_CONTROL = 0x20000;

// HKLM\System\CurrentControlSet\Services
inline constexpr char16_t kServicesKey[] = u"System\\CurrentControlSet\\Services";

struct ServiceManagerHandle {
  bool open = false;
  std::uint32_t access = 0;
};

struct ServiceRecordHandle {
  bool open = false;
  std::uint32_t access = 0;
  std::string name;
};

[[nodiscard]] std::int32_t scmOpenManager(std::uint32_t access, ServiceManagerHandle& out);

// 1060 when no such service is registered; 123 for a name that is not a plain service name.
[[nodiscard]] std::int32_t scmOpenService(const ServiceManagerHandle& manager, const std::string& name,
                                          std::uint32_t access, ServiceRecordHandle& out);

// 1073 when the service exists, 1072 when it is marked for delete.
[[nodiscard]] std::int32_t scmCreateService(const ServiceManagerHandle& manager, const std::string& name,
                                            std::uint32_t access, std::uint32_t serviceType, std::uint32_t startType,
                                            std::uint32_t errorControl, const std::string& imagePath,
                                            ServiceRecordHandle& out);

[[nodiscard]] std::int32_t scmQueryState(const ServiceRecordHandle& service, std::uint32_t& state);

// 1056 when not stopped, 1058 when disabled, 1072 when marked for delete, the launch's error
// when the image cannot be executed.
[[nodiscard]] std::int32_t scmStartService(const ServiceRecordHandle& service);

// Runs the service in this process, as a service manager's start command does (the systemd
// unit's ExecStart): the same checks as scmStartService, then this process is recorded as the
// service's run and the image is executed in its place, with the arguments given. Returns only
// when it cannot: a check's error, or the image's execution error (the record is then cleared).
[[nodiscard]] std::int32_t scmRunServiceHere(const ServiceRecordHandle& service);

// SERVICE_CONTROL_STOP. 1062 when stopped, 1061 while a start or stop is pending.
[[nodiscard]] std::int32_t scmStopService(const ServiceRecordHandle& service);

// ChangeServiceConfigW for what a record holds: each of type, start type and error control is
// left as it is when given as SERVICE_NO_CHANGE. 87 for a start type out of range.
[[nodiscard]] std::int32_t scmChangeServiceConfig(const ServiceRecordHandle& service, std::uint32_t serviceType,
                                                  std::uint32_t startType, std::uint32_t errorControl);

// 1072 when already marked for delete.
[[nodiscard]] std::int32_t scmDeleteService(const ServiceRecordHandle& service);

}  // namespace quor::platform
