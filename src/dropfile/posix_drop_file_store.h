// The drop file in a directory of a Linux file system, where names are
// case-sensitive and a rewrite must never lose the board's file.
#pragma once

#include <dirent.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dropfile/drop_file.h"
#include "dropfile/drop_file_errors.h"
#include "dropfile/posix_drop_file_place.h"
#include "runtime/posix_fd.h"

namespace lorvane {

/// The drop file at `path`. A directory is the node directory: the drop file
/// is its entry whose name equals "door.sys" without regard to ASCII case
/// (several: "door.sys", then "DOOR.SYS", then the first in byte order,
/// among those of the door's user, root or the directory's owner; a file of
/// another user beside them is never read, and where no such owner's is
/// among them the load is refused). Anything else is the drop file's own
/// path, read and rewritten under that exact name (an empty path is the
/// current directory). The node directory (or the file's own directory) is
/// opened at the first load and kept; the drop file is found once there, at
/// the load, through links only a trusted user made (followTrustedLinks),
/// and every later step works in the directory found, on the name found,
/// never by path again. Failures map errno to the door's messages.
class PosixDropFileStore : public DropFileStore {
 public:
  /// How the node directory's entries are read: readdir(), or in a test
  /// one that fails as a file system can.
  using ReadDirectory = struct dirent* (*)(DIR*);

  explicit PosixDropFileStore(std::string path = ".", ReadDirectory readDirectory = ::readdir);
  ~PosixDropFileStore() override;
  PosixDropFileStore(const PosixDropFileStore&) = delete;
  PosixDropFileStore& operator=(const PosixDropFileStore&) = delete;

  /// The file's bytes from the start until `take` has enough. "File not
  /// found" when it does not exist; "Path/File access error" for a
  /// directory, another user's link, or several matching names none of
  /// which a trusted user owns; "Device unavailable", at once and without
  /// blocking, for anything else that is not a regular file (a FIFO, a
  /// device, a socket).
  void readDropFile(const std::function<bool(std::string_view)>& take) override;

  /// Replaces the file the last load read (a symbolic link is kept; its
  /// target is rewritten), by replaceFileContent: a temporary file renamed
  /// over it that keeps its owner, group, ACL, extended attributes and mode,
  /// or, where a rename cannot keep the file as it was, a rewrite in place.
  /// The file under that name must still be the one loaded (same device and
  /// inode): one swapped in meanwhile is left alone and the save refused
  /// ("Path/File access error"). Without a load before, the file is found as
  /// a load finds it, and created ("Door.Sys" in a node directory) when
  /// none exists. A file the door may not write is refused ("Path/File
  /// access error") before anything is written. The stop signals
  /// (stopSignals) wait until the rewrite is over.
  void writeDropFile(std::string_view content) override;

  /// After a load that found no drop file in the node directory: that
  /// directory as a whole path (a relative one after the working
  /// directory); empty otherwise (the file's own path given, or a drop file
  /// found).
  std::string directoryWithoutDropFile() const;

  /// The line for standard error after the report of the last failure,
  /// ending in a line feed, where the report alone does not tell the sysop
  /// what happened: no drop file in the node directory (noDropFileLine), or
  /// a refusal on ground another user may write (whose link, which file was
  /// swapped); empty otherwise.
  std::string failureNote() const;

  /// Whether the last load or save was refused on such ground (failureNote
  /// then says why).
  bool refused() const { return !refusal_.empty(); }

 private:
  int directory(DropFileStep step);
  // The path given, made whole after the working directory where it is
  // relative (and can be).
  std::string wholePath() const;
  DropFilePlace find(DropFileStep step);
  std::vector<std::string> leftoversIn(int dir);

  ReadDirectory readDirectory_;
  std::string path_;          // as given
  std::string fileName_;      // the file's own name in its directory, when a file's path is given
  DIR* listing_ = nullptr;    // the node directory, kept open; or the file's own directory
  bool listed_ = false;       // listing_ has been read once
  std::unique_ptr<Descriptor> pathOnly_;     // the file's own directory where it may only be searched
  std::optional<DropFilePlace> loaded_;  // where the last load found the file, or the last save put it
  std::vector<std::string> leftovers_;   // temporary names seen at the last look
  bool leftoversSeen_ = false;           // leftovers_ are those of the loaded file's directory
  bool foundNone_ = false;  // the last load found no drop file in the node directory
  std::string refusal_;     // why the last load or save was refused, where the message does not say
};

/// The line for standard error after the report when the node directory
/// held no drop file: the directory searched and the option that names the
/// file, ending in a line feed.
std::string noDropFileLine(std::string_view directory);

/// The names among `names` that "door.sys" may denote, in the order of the
/// rule above: "door.sys", then "DOOR.SYS", then the rest in byte order.
std::vector<std::string> dropFileCandidates(const std::vector<std::string>& names);

/// The name that "door.sys" denotes among `names` by that order alone (the
/// owners not looked at); empty when none matches.
std::string chooseDropFileName(const std::vector<std::string>& names);

}  // namespace lorvane
