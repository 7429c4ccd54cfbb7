/*
 * Switches the three standard streams to binary mode and the console's output code page to UTF-8.
 */
#include "util/stdio.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

namespace util {

void PrepareStdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
}

}  // namespace util
