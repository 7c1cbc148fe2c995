// Who owns the board's files and who runs: the user ids behind a name, so
// that a run by the wrong user stops before it leaves files that user owns.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The user the process acts as (its effective id).
[[nodiscard]] long current_user();
// The owner of a file or directory (DOS-shaped name); -1 when it cannot be
// looked at (*why gets the system's error text when given).
[[nodiscard]] long owner_of(const std::string& dos_name, std::string* why = nullptr);
// The first of a directory and its entries (sorted by name; symbolic links
// and the names in skip left out) that belongs to another user than uid:
// true with its host path and owner. *dir gets the directory's absolute path.
[[nodiscard]] bool foreign_entry(const std::string& dos_dir, long uid, const std::vector<std::string>& skip,
                                 std::string* dir, std::string* path, long* owner);
// A user's login name, or "uid N" when the system knows none.
[[nodiscard]] std::string user_name(long uid);
// A login name (or a number) to its user id and primary group; false when
// there is no such user.
[[nodiscard]] bool find_user(const std::string& name, long* uid, long* gid);
// Hands a file or directory to a user and group; "" on success, else the
// system's error text.
[[nodiscard]] std::string change_owner(const std::string& dos_name, long uid, long gid);
// Whether the running user may create files in a directory (and, for a
// file, write it): "" when so, else the system's error text.
[[nodiscard]] std::string writable(const std::string& dos_name);
// Gives to_dos the permission bits (and, when the process may, the owner and
// group) of from_dos: a rewritten file keeps what the old one had.
void copy_permissions(const std::string& from_dos, const std::string& to_dos);
// The permission bits of a file (-1 when it cannot be looked at), and a
// change of them ("" on success, else the system's error text).
[[nodiscard]] int permissions_of(const std::string& dos_name);
[[nodiscard]] std::string set_permissions(const std::string& dos_name, int mode);
// Whether the running user may run a program: a name with a '/' as it is,
// any other through PATH.
[[nodiscard]] bool can_run(const std::string& program);
// Whether standard input is a terminal (someone there to answer a prompt).
[[nodiscard]] bool input_is_terminal();

}  // namespace platform
