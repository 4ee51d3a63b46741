// Writes each fuzz target's seed corpus into DIR/<target>/: the bytes that
// the tests' fake peers send in real exchanges with the client classes.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "DifferentialDrive.h"
#include "ScipClient.h"
#include "drive_fake.h"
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

// What a fake sensor sent back over one client session.
std::string sensor_session(scip_fake::FakeSensor& sensor, bool handshake, int first, int last) {
  scip_fake::ScriptedConnection connection;
  connection.rate = 19200;
  connection.respond = scip_fake::answer_with(sensor);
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
  return 0;
}
