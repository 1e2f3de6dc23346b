/*
 * Pins the message that dropFileMessage gives for an errno value and the step that failed. One
 * test crosses the errnos of its table with the whole of ALL_STEPS, for errors where the step
 * makes no difference; the other lists errno and step pairs one by one, for those where it does.
 * On a mismatch, strerror's text and nameOf's words tell which pair of the loop failed.
 */
#include "dropfile/drop_file_errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/door_failure.h"

namespace lorvane {
namespace {

using S = DropFileStep;

// Kept by hand: a step added to DropFileStep is not tried by SameAtEveryStep until it is listed
// here too.
constexpr S ALL_STEPS[] = {S::LoadOpen, S::LoadRead, S::SaveOpen, S::SaveCreate, S::SaveWrite};

std::string nameOf(S step) {
  switch (step) {
    case S::LoadOpen: return "opening to load";
    case S::LoadRead: return "reading";
    case S::SaveOpen: return "opening to save";
    case S::SaveCreate: return "creating";
    case S::SaveWrite: return "writing";
  }
  // Reached only by a value that matches no case. There is no default label, so a compiler that
  // warns about unhandled enumerators can still point out a new step.
  return "?";
}

// Errors that read the same whatever the door was doing.
TEST(DropFileMessage, SameAtEveryStep) {
  struct Case {
    std::vector<int> errs;
    std::string_view message;
  };
  // EAGAIN and EWOULDBLOCK are the same value on Linux. As list entries they may repeat; as two
  // case labels of one switch they could not.
  const std::vector<Case> cases = {
      {{EACCES, EPERM, EISDIR, ENOTDIR, ELOOP, ENAMETOOLONG}, failure::PATH_FILE_ACCESS},
      {{EROFS}, failure::PERMISSION_DENIED},
      {{EBUSY, ETXTBSY, EAGAIN, EWOULDBLOCK}, failure::PERMISSION_DENIED},
      {{ENXIO, ENODEV}, failure::DEVICE_UNAVAILABLE},
      {{ENOMEDIUM}, failure::DISK_NOT_READY},
      {{EMEDIUMTYPE}, failure::DISK_MEDIA},
      {{EIO}, failure::DEVICE_IO},
  };
  for (const auto& c : cases) {
    for (int err : c.errs) {
      for (S step : ALL_STEPS) {
        EXPECT_EQ(dropFileMessage(err, step), c.message) << std::strerror(err) << ", " << nameOf(step);
      }
    }
  }
}

// Errors whose meaning depends on the step.
TEST(DropFileMessage, ByStep) {
  struct Case {
    int err;
    S step;
    std::string_view message;
  };
  // ENOSPC shows why the step counts: "disk full" when opening or writing to save, but "too many
  // files" when creating.
  const std::vector<Case> cases = {
      {ENOENT, S::LoadOpen, failure::FILE_NOT_FOUND},
      {ENOENT, S::SaveOpen, failure::PATH_FILE_ACCESS},
      {ENOENT, S::SaveCreate, failure::PATH_FILE_ACCESS},
      {EMFILE, S::LoadOpen, failure::FILE_NOT_FOUND},
      {ENFILE, S::LoadOpen, failure::FILE_NOT_FOUND},
      {EMFILE, S::SaveOpen, failure::TOO_MANY_FILES},
      {ENFILE, S::SaveCreate, failure::TOO_MANY_FILES},
      {ENOSPC, S::SaveWrite, failure::DISK_FULL},
      {EDQUOT, S::SaveWrite, failure::DISK_FULL},
      {EFBIG, S::SaveWrite, failure::DISK_FULL},
      {ENOSPC, S::SaveOpen, failure::DISK_FULL},
      {ENOSPC, S::SaveCreate, failure::TOO_MANY_FILES},
      {EDQUOT, S::SaveCreate, failure::TOO_MANY_FILES},
      // Anything else: "File not found" opening to load, "Path/File access
      // error" reading or writing, "Too many files" opening or creating to save.
      {EINVAL, S::LoadOpen, failure::FILE_NOT_FOUND},
      {EINVAL, S::LoadRead, failure::PATH_FILE_ACCESS},
      {EINVAL, S::SaveOpen, failure::TOO_MANY_FILES},
      {EINVAL, S::SaveCreate, failure::TOO_MANY_FILES},
      {EINVAL, S::SaveWrite, failure::PATH_FILE_ACCESS},
      {EMFILE, S::LoadRead, failure::PATH_FILE_ACCESS},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dropFileMessage(c.err, c.step), c.message) << std::strerror(c.err) << ", " << nameOf(c.step);
  }
}

}  // namespace
}  // namespace lorvane
