// A statistics library that lacks the check-log function.
extern "C" __attribute__((visibility("default"))) int METRIXA_RunLogEx(const char*) { return 0; }
