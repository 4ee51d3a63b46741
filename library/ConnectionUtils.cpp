#include "ConnectionUtils.h"

#include "Connection.h"

namespace tarn {

bool is_line_end(char ch) { return ch == '\n' || ch == '\r'; }

int read_line(Connection& connection, char* buffer, int size, int timeout) {
  if (size < 1) return 0;
  int filled = 0;
  bool failed = false;
  while (filled < size) {
    char ch = 0;
    if (connection.receive(&ch, 1, timeout) <= 0) {
      failed = true;
      break;
    }
    if (is_line_end(ch)) break;
    buffer[filled++] = ch;
  }
  // A full buffer leaves no room for the zero byte: its last byte belongs to
  // the next line.
  if (filled == size) connection.ungetc(static_cast<unsigned char>(buffer[--filled]));
  buffer[filled] = '\0';
  if (filled > 0) return filled;
  return failed ? -1 : 0;
}

int skip_input(Connection& connection, int timeout, int each_timeout) {
  const int wait = each_timeout > 0 ? each_timeout : timeout;
  for (;;) {
    char ch = 0;
    const int n = connection.receive(&ch, 1, wait);
    if (n <= 0) return n;
  }
}

}  // namespace tarn
