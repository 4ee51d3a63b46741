// The SCIP client reading whatever a sensor sends back: the input is the
// sensor's whole byte stream for one session of handshake, parameter load,
// laser on and scans.
#include <cstdint>
#include <vector>

#include "ScipClient.h"
#include "fuzz_support.h"
#include "scip_fake.h"

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_log();
  if (size == 0) return 0;
  scip_fake::ScriptedConnection connection;
  connection.rate = 19200;
  const bool handshake = (data[0] & 1) != 0;
  connection.feed(fuzz::bytes_of(data + 1, size - 1));

  ScipClient client;
  client.setConnection(&connection);
  if (handshake) {
    client.connect("fuzz", 19200);
  } else {
    connection.connect("fuzz", 19200);
  }
  SensorParameter parameter;
  client.loadParameter(parameter);
  client.laserOn();
  std::vector<long> scan;
  long timestamp = 0;
  // Each read takes at least one byte or finds the stream empty.
  for (int i = 0; i < 8 && connection.unread() > 0; ++i) {
    client.receiveCaptureData(scan, &timestamp);
  }
  client.laserOff();
  return 0;
}
