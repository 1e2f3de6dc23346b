// The caller's record in WWIV's user.lst on Linux: the file reached from
// drop-file line 33 without following another user's link, locked as WWIV
// locks it, and the 4 bytes of the record's sysstatus changed in place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "board/board_record.h"
#include "board/posix_board_notices.h"

namespace lorvane {

/// How long the door waits for WWIV's lock on user.lst.
inline constexpr std::int64_t WWIV_LOCK_WAIT_MS = 1000;

class PosixWwivUserFile final : public BoardRecord {
 public:
  /// Refusals are said through `notices`, which must outlive this.
  explicit PosixWwivUserFile(BoardNotices& notices, std::int64_t lockWaitMs = WWIV_LOCK_WAIT_MS)
      : notices_(notices), lockWaitMs_(lockWaitMs) {}

  /// Opens user.lst in the directory of drop-file line 33 (an absolute path,
  /// walked one name at a time: a symbolic link is followed only when its
  /// owner is the door's user, root or the owner of the directory holding
  /// it), read-write and never truncated; it must be a regular file of whole
  /// records. Takes flock(LOCK_EX), waiting `lockWaitMs` at most; reads the
  /// record whose number line 26 gives, checks that its name is line 36's
  /// (ASCII case ignored) and that it is not deleted, and writes back its 4
  /// sysstatus bytes with the mode's bits changed (nothing when they are
  /// already so), in one write. Any refusal writes nothing and is said as
  /// one notice.
  void recordDisplayMode(DisplayMode mode, const DropFile& dropFile) override;

 private:
  BoardNotices& notices_;
  std::int64_t lockWaitMs_;
};

/// The record the board named keeps the choice: nothing for Board::None,
/// WWIV's user file for Board::Wwiv.
std::unique_ptr<BoardRecord> makeBoardRecord(Board board, BoardNotices& notices);

}  // namespace lorvane
