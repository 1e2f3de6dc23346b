/*
 * Turns an errno and the step it struck in into the message the door reports. A table pairs each
 * errno with a set of steps, held as one bit per step, and is searched from the top. A pair that
 * no row covers gets a message chosen by the step alone, so every call yields a message. Nothing
 * is stored between calls.
 */
#include "dropfile/drop_file_errors.h"

#include <cerrno>
#include <cstdint>

#include "runtime/door_failure.h"

namespace lorvane {
namespace {

using Steps = std::uint8_t;

// LoadOpen gives 1 and SaveWrite, the fifth step, 16. Eight steps fit; a ninth would be cut to 0
// and match no row.
constexpr Steps bit(DropFileStep step) { return static_cast<Steps>(1u << static_cast<unsigned>(step)); }

constexpr Steps LOADING = bit(DropFileStep::LoadOpen) | bit(DropFileStep::LoadRead);
constexpr Steps SAVING =
    bit(DropFileStep::SaveOpen) | bit(DropFileStep::SaveCreate) | bit(DropFileStep::SaveWrite);
// 3 | 28 = 31. A new step must join one of the two groups, or the rows marked ANY will miss it.
constexpr Steps ANY = LOADING | SAVING;

struct Row {
  int err;
  Steps steps;
  std::string_view message;
};

// The first row that names the errno and the step decides.
constexpr Row ROWS[] = {
    {EACCES, ANY, failure::PATH_FILE_ACCESS},
    {EPERM, ANY, failure::PATH_FILE_ACCESS},
    {EISDIR, ANY, failure::PATH_FILE_ACCESS},
    {ENOTDIR, ANY, failure::PATH_FILE_ACCESS},
    {ELOOP, ANY, failure::PATH_FILE_ACCESS},
    {ENAMETOOLONG, ANY, failure::PATH_FILE_ACCESS},
    {EROFS, ANY, failure::PERMISSION_DENIED},  // a write-protected disk
    {EBUSY, ANY, failure::PERMISSION_DENIED},  // a lock or sharing conflict
    {ETXTBSY, ANY, failure::PERMISSION_DENIED},
    {EAGAIN, ANY, failure::PERMISSION_DENIED},
    {EWOULDBLOCK, ANY, failure::PERMISSION_DENIED},
    {ENXIO, ANY, failure::DEVICE_UNAVAILABLE},
    {ENODEV, ANY, failure::DEVICE_UNAVAILABLE},
    {ENOMEDIUM, ANY, failure::DISK_NOT_READY},
    {EMEDIUMTYPE, ANY, failure::DISK_MEDIA},
    {EIO, ANY, failure::DEVICE_IO},
    {ENOENT, bit(DropFileStep::LoadOpen), failure::FILE_NOT_FOUND},
    {ENOENT, SAVING, failure::PATH_FILE_ACCESS},
    {EMFILE, bit(DropFileStep::LoadOpen), failure::FILE_NOT_FOUND},
    {ENFILE, bit(DropFileStep::LoadOpen), failure::FILE_NOT_FOUND},
    {EMFILE, SAVING, failure::TOO_MANY_FILES},
    {ENFILE, SAVING, failure::TOO_MANY_FILES},
    {ENOSPC, bit(DropFileStep::SaveCreate), failure::TOO_MANY_FILES},  // a full directory
    {EDQUOT, bit(DropFileStep::SaveCreate), failure::TOO_MANY_FILES},
    {ENOSPC, bit(DropFileStep::SaveOpen) | bit(DropFileStep::SaveWrite), failure::DISK_FULL},
    {EDQUOT, bit(DropFileStep::SaveOpen) | bit(DropFileStep::SaveWrite), failure::DISK_FULL},
    {EFBIG, bit(DropFileStep::SaveOpen) | bit(DropFileStep::SaveWrite), failure::DISK_FULL},
};

// Any other refusal, by step.
std::string_view otherwise(DropFileStep step) {
  switch (step) {
    case DropFileStep::LoadOpen: return failure::FILE_NOT_FOUND;
    case DropFileStep::LoadRead: return failure::PATH_FILE_ACCESS;
    case DropFileStep::SaveOpen: return failure::TOO_MANY_FILES;
    case DropFileStep::SaveCreate: return failure::TOO_MANY_FILES;
    case DropFileStep::SaveWrite: return failure::PATH_FILE_ACCESS;
  }
  // Reached only by a value outside the enumerators.
  return failure::PATH_FILE_ACCESS;
}

}  // namespace

std::string_view dropFileMessage(int err, DropFileStep step) {
  for (const Row& row : ROWS) {
    // ENOSPC at SaveWrite (16): the row for SaveCreate (8) gives 8 & 16 = 0 and is passed over;
    // the next ENOSPC row (4 | 16 = 20) matches, giving DISK_FULL.
    if (row.err == err && (row.steps & bit(step)) != 0) return row.message;
  }
  // EMFILE at LoadRead ends here, since its rows cover only LoadOpen and saving: PATH_FILE_ACCESS.
  return otherwise(step);
}

}  // namespace lorvane
