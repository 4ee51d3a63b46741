// The drive driver reading whatever a controller sends back: the input is the
// controller's byte stream for a connect (version check and stop), the motion
// commands and a run of pose reads.
#include <cstdint>

#include "DifferentialDrive.h"
#include "fuzz_support.h"
#include "scip_fake.h"

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_log();
  scip_fake::ScriptedConnection connection;
  connection.feed(fuzz::bytes_of(data, size));
  connection.connect("fuzz", 115200);

  DifferentialDrive drive;
  drive.setConnection(&connection);
  drive.connect("fuzz", 115200);
  connection.connect("fuzz", 115200);
  drive.followLine(Position<long>(100, -200, deg(30)));
  drive.followCircle(Point<long>(-300, 400), 500);
  drive.spin(deg(45));
  drive.rotate(deg(-90));
  drive.setWheelVelocity(1, -250);
  for (int i = 0; i < 8 && connection.unread() > 0; ++i) {
    drive.position();
    // A failed read closes the connection; the next command finds it again.
    connection.connect("fuzz", 115200);
  }
  drive.stop();
  return 0;
}
