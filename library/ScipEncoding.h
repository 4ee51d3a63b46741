#ifndef TARN_LIBRARY_SCIP_ENCODING_H
#define TARN_LIBRARY_SCIP_ENCODING_H

#include <string>

namespace tarn {

// The character encodings of SCIP 2.0, shared by the client and the simulated
// sensor so that the two sides cannot drift apart.

// (sum of the count bytes, low 6 bits) + 0x30: '0' to 'o'.
char scip_check_character(const char* data, int count);

// The low 6 * count bits of value, 6 bits per character (+ 0x30), most
// significant group first, appended to out.
void scip_encode(long value, int count, std::string& out);

// Shifts in count characters of 6 bits each, most significant first.
int scip_decode(const char* data, int count);

}  // namespace tarn

#endif  // TARN_LIBRARY_SCIP_ENCODING_H
