// Whole-file reading and atomic replacement, the program's only use of the
// file system outside /proc.
//
// read_regular_file opens with O_NONBLOCK, so a FIFO or a device in the
// file's place is refused at once instead of blocking or streaming forever;
// only a regular file of at most the given size is read.
//
// replace_file_atomically writes a new temporary file beside the target
// (".{name}.{pid}.{n}.tmp"), syncs it, renames it over the target and syncs
// the directory, so a crash or a full disk leaves either the old content or
// the new one, never a mix.  A target that is a symbolic link is replaced
// through the link (the link stays, its target gets the new content), and
// the target's permission bits are kept.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

namespace portfwd {

enum class read_status { ok, absent, failed };

struct file_read {
  read_status status = read_status::failed;
  std::string text;     // the content when ok
  std::string failure;  // why, when failed
};

file_read read_regular_file(const std::string& path, size_t max_bytes);

struct file_replace {
  std::string failure;  // empty when the new content is in place
  // Set when the content is in place but the directory could not be synced,
  // so the rename may not survive a power loss.
  std::string directory_sync_failure;
  struct stat written {};  // the new file's identity, on success
};

file_replace replace_file_atomically(const std::string& path, const std::string& content);

// Removes the temporary files that replacements of `path` by processes that
// no longer run left behind beside its target; their names, for the console.
std::vector<std::string> remove_stale_replacements(const std::string& path);

// The file a replacement of `path` writes: the final target of a symbolic
// link, else `path` itself.
std::string replacement_target(const std::string& path);

// Appends one line (a newline is added) to the file, creating it, on a line
// of its own (after a newline when the file does not end in one); when the
// file has reached `rotate_at` bytes it is first renamed to "{path}.1"
// (".1" to ".2", and so on, keeping `keep` old files).  Only a regular file
// is written, opened without blocking (a FIFO in its place is refused); a
// symbolic link is written through, as replace_file_atomically does.  The
// failure text, or empty.
std::string append_line_rotating(const std::string& path, const std::string& line, size_t rotate_at,
                                 int keep);

// The last `max_lines` whole lines (without their newlines), newest first,
// of the files taken newest first (the later ones only while lines are
// wanted), however long each line; regular files only, at most `max_bytes`
// read in all.  A file's last line without its newline counts.
std::vector<std::string> last_whole_lines(const std::vector<std::string>& files, size_t max_lines,
                                          size_t max_bytes);

// Renames a file that could not be read out of the way, to
// "{target}.broken-{UTC yyyymmddThhmmssZ}" beside its target (a symbolic
// link's), so that nothing stored is lost when it is replaced; the oldest
// such copies beyond `keep` are removed.  The copy's name (empty when there
// was no file), or the failure; the names removed.
struct kept_aside {
  std::string name;
  std::string failure;
  std::vector<std::string> removed;
};
kept_aside keep_file_aside(const std::string& path, size_t keep);

// The names in a directory (without "." and ".."); empty when it cannot be
// read.
std::vector<std::string> directory_entries(const std::string& dir);

// The absolute working directory; empty when it cannot be told.
std::string current_directory();

// The directory part and the last component of a path ("." for a bare name).
std::string directory_of(const std::string& path);
std::string base_name_of(const std::string& path);

}  // namespace portfwd
