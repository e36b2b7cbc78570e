// group_days: keeps the day rows of the metering database up to date.
#include <unistd.h>

#include "configdb.h"

int main() {
  // Unreadable or unaccepted settings end the service at once, silently.
  const configdb::ConfigResult settings = configdb::ReadConfig();
  if (settings.error) _exit(11);
  return 0;
}
