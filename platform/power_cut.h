// Internal to the platform layer: the record that lets the fault seam cut
// the power, undoing what a real power loss could undo (file data not
// synced since it changed; directory entries not synced since they
// changed). The calls do nothing unless a cut is planned.
#pragma once

#include <string>

namespace platform::power_cut {

void start();  // from now on changes are recorded
[[nodiscard]] bool recording();
void before_change(int fd);                   // data of an open file is about to change
void before_change_path(const std::string& host);
void after_sync(int fd);                      // fsync of the file succeeded
void after_sync_all();                        // syncfs
void after_create(const std::string& host);
void before_rename(const std::string& from, const std::string& to);
void after_link(const std::string& from, const std::string& to);
void before_unlink(const std::string& host);
void after_dir_sync(const std::string& host_dir);
[[noreturn]] void cut_now();

}  // namespace platform::power_cut
