// The standard streams as both programs use them: bytes written as they are
// (UTF-8 JSON and log lines ending in "\n"), whatever the platform.
#pragma once

namespace util {

// Called once at the start of main: on Windows the streams leave text mode
// (which would turn "\n" into "\r\n") and the console shows UTF-8; nothing
// to do elsewhere.
void PrepareStdio();

}  // namespace util
