#ifndef TARN_FIRMWARE_SERIAL_DRIVER_H
#define TARN_FIRMWARE_SERIAL_DRIVER_H

namespace tarn {

class TcpipListener;

// The firmware's serial port: a TCP listener on loopback and the one client
// it serves at a time. Process-wide, like the rest of the firmware; used only
// by the physics thread once the port is open.

// The listener, made on first use; it lives until the process ends.
TcpipListener& serial_listener();

// Whether the listener now listens on port. A listener keeps its first port,
// so every call after a successful one fails.
bool serial_open(int port);

// Without a client, takes one that is waiting (no wait) and reads from it at
// once. Returns the bytes already arrived, up to count, also those that came
// before the client's close; 0 when none (or no client); -1 once the client
// has gone and all it sent has been taken, which is then deleted.
int serial_receive(char* buffer, int count);

// To the client while there is one, also after the peer has stopped sending
// (it may still read); the bytes are dropped without a client. Never waits.
void serial_send(const char* buffer, int count);

// Whether a client is being served.
bool serial_has_client();

// Test seam, never used by the program: deletes the client, keeping the
// listener.
void drop_serial_client_for_test();

}  // namespace tarn

#endif  // TARN_FIRMWARE_SERIAL_DRIVER_H
