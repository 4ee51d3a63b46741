#ifndef TARN_CONNECTION_UTILS_H
#define TARN_CONNECTION_UTILS_H

namespace tarn {

class Connection;

// Line feed and carriage return.
bool is_line_end(char ch);

// Reads one line into buffer, awaiting each byte for up to timeout ms. The
// line end is not stored; a zero byte is written behind the line. A line that
// fills size bytes gives its last byte back to the connection, so at most
// size - 1 bytes come back and the rest begins the next line. Returns the
// bytes stored; when there are none, 0 for an empty line and -1 when the
// connection fell silent or failed. A size below 1 reads nothing and gives 0.
int read_line(Connection& connection, char* buffer, int size, int timeout);

// Drops input byte by byte until a read brings nothing or fails, and returns
// that read's result. Each read waits for each_timeout ms when that is above
// 0, else for timeout ms.
int skip_input(Connection& connection, int timeout, int each_timeout);

}  // namespace tarn

#endif
