// group_days: keeps the day rows of the metering database up to date.
int main() { return 0; }
