// Writes each fuzz target's seed corpus into DIR/<target>/: the bytes that
// the tests' fake peers send in real exchanges with the client classes.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ControllerState.h"
#include "DifferentialDrive.h"
#include "ScipClient.h"
#include "ScipService.h"
#include "controller.h"
#include "drive_fake.h"
#include "fuzz_support.h"
#include "packet_service.h"
#include "scip_fake.h"

using namespace tarn;

namespace {

std::string g_dir;

void write_seed(const std::string& target, const std::string& name, const std::string& bytes) {
  const std::string folder = g_dir + "/" + target;
  ::mkdir(folder.c_str(), 0755);
  const std::string path = folder + "/" + name;
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

// One client session over the connection: handshake (or a plain open),
// parameters, laser on, two scans of the steps from first to last, laser off.
void client_session(scip_fake::ScriptedConnection& connection, bool handshake, int first, int last) {
  ScipClient client;
  client.setConnection(&connection);
  if (handshake) {
    client.connect("seed", 19200);
  } else {
    connection.connect("seed", 19200);
  }
  SensorParameter parameter;
  client.loadParameter(parameter);
  client.laserOn();
  char command[16];
  std::snprintf(command, sizeof(command), "GD%04d%04d01\n", first, last);
  std::vector<long> scan;
  for (int i = 0; i < 2; ++i) {
    client.send(command, static_cast<int>(std::string(command).size()));
    client.receiveCaptureData(scan, nullptr);
  }
  client.laserOff();
}

// What a fake sensor sent back over one client session.
std::string sensor_session(scip_fake::FakeSensor& sensor, bool handshake, int first, int last) {
  scip_fake::ScriptedConnection connection;
  connection.rate = 19200;
  connection.respond = scip_fake::answer_with(sensor);
  client_session(connection, handshake, first, last);
  return std::string(1, handshake ? '\1' : '\0') + connection.input;
}

// What a fake controller sent back while the driver connected, moved and read
// its pose.
std::string controller_session(std::uint8_t minor) {
  drive_fake::RegisterMap map{};
  map[0x05] = 0;
  map[0x06] = minor;
  map[0x07] = 1;
  drive_fake::set_map_value(map, 0x54, 4, 1000);
  drive_fake::set_map_value(map, 0x58, 4, static_cast<std::uint32_t>(-200));
  drive_fake::set_map_value(map, 0x5C, 2, 16384);
  scip_fake::ScriptedConnection connection;
  connection.respond = [&map](const std::string& sent) {
    const drive_fake::Bytes packet(sent.begin(), sent.end());
    const drive_fake::Bytes reply = drive_fake::serve(packet, map);
    return std::string(reply.begin(), reply.end());
  };
  DifferentialDrive drive;
  drive.setConnection(&connection);
  drive.connect("seed", 115200);
  drive.followLine(Position<long>(100, -200, deg(30)));
  drive.followCircle(Point<long>(-300, 400), 500);
  drive.spin(deg(45));
  drive.rotate(deg(-90));
  drive.setWheelVelocity(1, -250);
  drive.position();
  drive.stop();
  return connection.input;
}

// What a client sent to the simulated sensor's command handling over one
// session: handshake, parameters, laser on, scans, laser off. The first byte
// is the target's set-up byte (bit 0: URG-04LX; no split reads).
std::string service_session(bool urg04, bool handshake, int first, int last) {
  ScipService service;
  service.setParameter(fuzz::parameter_set(urg04), urg04 ? 0 : 4);
  scip_fake::ScriptedConnection connection;
  connection.rate = 19200;
  connection.respond = [&service](const std::string& sent) {
    std::string out = service.receive(sent.data(), static_cast<int>(sent.size()));
    if (service.scanPending()) {
      std::vector<long> ranges;
      for (int step = service.firstStep(); step <= service.lastStep(); ++step) ranges.push_back(1000 + step);
      out += service.scanReply(4321, ranges);
    }
    return out;
  };
  client_session(connection, handshake, first, last);
  return std::string(1, urg04 ? '\1' : '\0') + connection.sent;
}

// What the drive driver sent to the simulated controller while it connected,
// moved and read its pose. The first byte is the bytes per millisecond.
std::string drive_session(std::uint8_t chunk) {
  static ControllerState map{};
  map = ControllerState{};
  start_controller(map);
  scip_fake::ScriptedConnection connection;
  connection.respond = [](const std::string& sent) {
    std::uint8_t reply[kPacketBufferSize];
    const int n = answer_packet(reinterpret_cast<const std::uint8_t*>(sent.data()),
                                static_cast<int>(sent.size()), map, reply);
    return std::string(reinterpret_cast<const char*>(reply), n);
  };
  DifferentialDrive drive;
  drive.setConnection(&connection);
  drive.connect("seed", 115200);
  drive.followLine(Position<long>(100, -200, deg(30)));
  drive.followCircle(Point<long>(-300, 400), 500);
  drive.spin(deg(45));
  drive.rotate(deg(-90));
  drive.setWheelVelocity(1, -250);
  drive.position();
  drive.stop();
  reset_controller_for_test();
  return std::string(1, static_cast<char>(chunk)) + connection.sent;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  g_dir = argv[1];
  ::mkdir(g_dir.c_str(), 0755);

  scip_fake::FakeSensor urg04;
  write_seed("scip_client_fuzz", "handshake_04lx", sensor_session(urg04, true, 44, 725));
  write_seed("scip_client_fuzz", "short_scan", sensor_session(urg04, false, 0, 10));
  scip_fake::FakeSensor utm30;
  utm30.parameter.model = "UTM-30LX(Sensor Maker Co. Ltd.)";
  utm30.parameter.distance_max = 30000;
  utm30.parameter.area_total = 1440;
  utm30.parameter.area_min = 0;
  utm30.parameter.area_max = 1080;
  utm30.parameter.area_front = 540;
  utm30.parameter.scan_rpm = 2400;
  write_seed("scip_client_fuzz", "full_scan_30lx", sensor_session(utm30, false, 0, 1080));

  write_seed("drive_client_fuzz", "version_001", controller_session(0));
  write_seed("drive_client_fuzz", "version_010", controller_session(1));

  write_seed("scip_service_fuzz", "session_30lx", service_session(false, true, 0, 1080));
  write_seed("scip_service_fuzz", "session_04lx", service_session(true, false, 44, 725));
  write_seed("scip_service_fuzz", "short_scan_cr",
             std::string("\0BM\rGD0000001001\r\nSS115200\rPP\rQT\r", 33));

  write_seed("drive_service_fuzz", "session_whole", drive_session(0));
  write_seed("drive_service_fuzz", "session_split", drive_session(5));
  return 0;
}
