// The start of a mail program's run: the settings of VELTO.CFG read in their
// order (log opened right after LogFile), addresses parsed, the area table
// read and sorted, the configuration closed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/address.h"
#include "common/link_record.h"
#include "common/config.h"

enum class ProgramKind { exporter, importer };

struct Settings {
    std::string log_file;
    std::string msg_base_path;    // normalised with make_path when not empty
    std::string outbound_path;
    std::string inbound_path;     // importer only
    std::string mailer_out_path;
    std::string attach_path;      // importer only
    std::string sysop_name;       // importer only; empty when missing
    std::string bbs_address_text; // the BBSAddress value as read
    NetAddress bbs_address;
    std::string origin_line;      // exporter only
    std::string origin_text;      // exporter only: "<OriginLine> (<address>)", at most 70 characters
    NetAddress hub_address;       // exporter only
    char pkt_password[9] = {};    // exporter and importer; NUL-padded, never shown
    std::uint32_t link_history = kDefaultLinkHistory;  // LinkHistory: link records kept per area
    // The sorted area table. Without an [Areas] line the exporter gets an empty
    // table; the importer's run ends there (LOG_ERROR line, exit code 1),
    // since mail routed nowhere would be deleted with its packet.
    AreaEntry* areas = nullptr;
};

// One key as a string of at most limit characters; a missing mandatory key
// ends the run (config_error). The path form is mandatory and gets make_path.
[[nodiscard]] std::string read_config_key(std::FILE* cfg, const char* key, std::size_t limit, bool mandatory);
[[nodiscard]] std::string read_config_path(std::FILE* cfg, const char* key, std::size_t limit);

// An address key (mandatory, at most 99 characters); fewer than three
// numbers end the run with exit code 3 and no message.
[[nodiscard]] NetAddress read_config_address(std::FILE* cfg, const char* key);

// PktPassword into out (NUL-filled; empty when missing). A value of "Ask"
// answered with nothing ends the run (config_error), as a missing mandatory
// key does.
void read_packet_password(std::FILE* cfg, char* out, std::size_t size);

// Reads the keys of the program's table in order: LogFile first (opened "at"
// with open_or_exit when not empty), then the rest; exit code 3 for an
// address with fewer than three numbers; config_error for a missing mandatory
// key. Then load_area_table, close the configuration, sort_area_table.
// The importer reads PktPassword too, after BBSAddress.
[[nodiscard]] Settings read_settings(std::FILE* cfg, ProgramKind kind);

// Releases the area table and writes the log's end line.
void finish_run(Settings& s);
