// One line on what a pass did, for `systemctl status` and the SIGQUIT dump.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "day_pass.h"

namespace group_days {

// "pass 12 at 2026-12-17 14:05:03: 1,234 rows delivered, 1,200 copied, 0
// updates failed; next pass at 14:10:05", or what stopped the pass, or
// that every update failed. Times are local; error texts are the client's,
// which never hold the password. 1234567 as "1,234,567".
std::string grouped(std::uint64_t n);

std::string pass_status(std::uint64_t number, const std::tm& began, const PassOutcome& outcome,
                        const std::tm& next);

}  // namespace group_days
