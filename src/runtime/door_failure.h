// The one failure type of the door. Nothing in the door catches it: it ends
// the program through the failure report.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace lorvane {

/// The fixed message texts of every failure the door can meet.
namespace failure {
inline constexpr std::string_view FILE_NOT_FOUND = "File not found";
inline constexpr std::string_view INPUT_PAST_END = "Input past end of file";
inline constexpr std::string_view PERMISSION_DENIED = "Permission denied";
inline constexpr std::string_view PATH_FILE_ACCESS = "Path/File access error";
inline constexpr std::string_view TOO_MANY_FILES = "Too many files";
inline constexpr std::string_view DISK_FULL = "Disk full";
inline constexpr std::string_view DEVICE_UNAVAILABLE = "Device unavailable";
inline constexpr std::string_view DISK_NOT_READY = "Disk not ready";
inline constexpr std::string_view DISK_MEDIA = "Disk-media error";
inline constexpr std::string_view DEVICE_FAULT = "Device fault";
inline constexpr std::string_view DEVICE_IO = "Device I/O error";
inline constexpr std::string_view OVERFLOW = "Overflow";
inline constexpr std::string_view TYPE_MISMATCH = "Type mismatch";
inline constexpr std::string_view OUT_OF_STRING_SPACE = "Out of string space";
}  // namespace failure

/// An unhandled failure: one of the messages above, and the place (a short,
/// stable name of the operation) where it arose.
class DoorFailure : public std::exception {
 public:
  DoorFailure(std::string_view message, std::string_view place)
      : message_(message), place_(place) {}

  const std::string& message() const noexcept { return message_; }
  const std::string& place() const noexcept { return place_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
  std::string place_;
};

}  // namespace lorvane
