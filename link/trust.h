// Where VeltoLink may look and write: the board's directories kept apart.
#pragma once

#include <string>
#include <vector>

#include "link/link.h"

// Whether InboundPath, AttachPath, MailerOutPath, OutboundPath, BinkdOutbound
// and the board directory (the current one) are apart: no two the same
// directory, InboundPath never the board directory, none of the others
// inside binkd's outbound (binkd sends and deletes what is there) and none
// of them VeltoLink's own work directory of the inbound. Empty paths other
// than InboundPath are not set and not compared. One line per problem is
// added to *problems (nothing is logged); true when there is none.
[[nodiscard]] bool check_board_dirs(const LinkSettings& s, std::vector<std::string>* problems);
