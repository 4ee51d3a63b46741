#include "UrgDevice_device.h"

#include <algorithm>
#include <string>
#include <vector>

#include "Connection.h"
#include "DevicePort.h"
#include "ScipService.h"
#include "SimulationEngine.h"
#include "TcpipListener.h"
#include "UrgModel.h"

namespace tarn {

namespace {

// The two sensors. The scan period and the scan window within it follow from
// the others (see below).
struct ParameterSet {
  const char* type;  // the "Type" that chooses the set; null for the default
  const char* model;
  long dmin;
  long dmax;
  int ares;
  int amin;
  int amax;
  int afrt;
  int scan;
  int maxRange;  // mm, the length of every ray
  int ssStatus;
};

constexpr ParameterSet kUrg04lx = {
    "URG-04LX", "MODL:URG-04LX(Sensor Maker Co. Ltd.)", 20, 5600, 1024, 44, 725, 384, 600, 5600, 0};
constexpr ParameterSet kUtm30lx = {
    nullptr, "MODL:UTM-30LX(Sensor Maker Co.,Ltd.)", 23, 60000, 1440, 0, 1080, 540, 2400, 30000, 4};

constexpr int period_of(const ParameterSet& s) { return 60000 / s.scan; }
// The window is centred in the period: outside it the mirror faces the
// unmeasured back of the sensor.
constexpr int window_start_of(const ParameterSet& s) {
  return ((s.ares + s.amin - s.amax) * period_of(s) / s.ares) / 2;
}
constexpr int window_end_of(const ParameterSet& s) { return period_of(s) - window_start_of(s); }

static_assert(period_of(kUrg04lx) == 100 && window_start_of(kUrg04lx) == 16 && window_end_of(kUrg04lx) == 84,
              "URG-04LX timing");
static_assert(period_of(kUtm30lx) == 25 && window_start_of(kUtm30lx) == 3 && window_end_of(kUtm30lx) == 22,
              "UTM-30LX timing");

constexpr double kTwoPi = 6.283185307179586;

// Reads and runs of line ends taken in one scan-done millisecond: line ends
// cost no scan period, but a client that streams them must not hold the step.
constexpr int kReadsPerMillisecond = 1024;

enum ScanState { kScanning = 0, kScanDone = 1, kWaiting = 2 };

}  // namespace

struct UrgDevice_device::Impl {
  TcpipListener listener_;
  int scanClock_ = 0;
  UrgModel body_;
  ScipService service_;
  std::unique_ptr<Connection> client_;
  std::string type_;
  int scanState_ = kWaiting;
  // Before activate the window never opens: a client is counted, not served.
  int period_ = 1;
  int windowStart_ = 0;
  int windowEnd_ = 1;
  int timestamp_ = 0;
  int maxRange_ = 0;
  int nextStep_ = 0;
  // Reserved for the whole request when a scan starts: the engine holds the
  // address of every value whose ray is out.
  std::vector<long> ranges_;
  std::vector<double> angles_;  // of the rays cast in this millisecond

  void scanStep();
  void capture(int a);
  void castRays(int from, int to);
  void readCommand();
  void dropClient() {
    client_->disconnect();
    client_.reset();
    // A gone client's unfinished line must not run into the next one's.
    service_.clear();
  }
  void send(const std::string& bytes) {
    if (bytes.empty()) return;
    // A failed send: the peer reads no more (its close came back as a reset),
    // so what it sent besides is not served. A reply that finds the queue of a
    // client that stopped reading full is lost (0), and the client stays.
    if (client_->send(bytes.data(), static_cast<int>(bytes.size())) < 0) dropClient();
  }
};

void UrgDevice_device::Impl::scanStep() {
  ++scanClock_;
  const int a = scanClock_ % period_;
  switch (scanState_) {
    case kScanDone:
      scanState_ = kWaiting;
      if (service_.scanPending()) send(service_.scanReply(timestamp_, ranges_));
      if (client_) readCommand();
      break;
    case kScanning:
      capture(a);
      if (a > windowEnd_) {
        castRays(nextStep_, service_.lastStep() + 1);
        scanState_ = kScanDone;
      }
      break;
    default:
      // Within the window only: past its end (URG-04LX: a = 87 to 99) a scan
      // would start and end at once, every 3 ms, instead of once a period.
      if (a > windowStart_ && a <= windowEnd_) {
        scanState_ = kScanning;
        ranges_.clear();
        ranges_.reserve(service_.lastStep() - service_.firstStep() + 1);
        nextStep_ = service_.firstStep();
        timestamp_ = scanClock_;
      }
      break;
  }
}

void UrgDevice_device::Impl::capture(int a) {
  if (service_.laserOff()) return;
  const SensorParameter& p = service_.parameter();
  // The step the mirror has reached by this millisecond.
  const int reached = (a - windowStart_) * p.area_total / period_;
  castRays(nextStep_, reached);
  nextStep_ = std::max(reached, nextStep_);
}

void UrgDevice_device::Impl::castRays(int from, int to) {
  if (!service_.scanPending()) return;
  const SensorParameter& p = service_.parameter();
  to = std::min(to, service_.lastStep() + 1);
  if (to <= from) return;
  const size_t at = ranges_.size();
  // Within the reserved room: no value moves while its ray is out. A ray
  // that meets nothing leaves its value at 1.
  ranges_.resize(at + (to - from), 1);
  angles_.resize(to - from);
  for (int i = from; i < to; ++i) angles_[i - from] = (i - p.area_front) * kTwoPi / p.area_total;
  body_.castRays(ranges_.data() + at, angles_.data(), to - from, maxRange_);
}

void UrgDevice_device::Impl::readCommand() {
  char bytes[ScipService::kBufferSize];
  std::string reply;
  // Lines already buffered come first, whether or not new bytes arrive: a
  // client may send its commands together.
  for (int pass = 0; pass < kReadsPerMillisecond; ++pass) {
    switch (service_.takeCommand(reply)) {
      case ScipService::Taken::Command:
        // One command per scan period.
        send(reply);
        return;
      case ScipService::Taken::LineEnds:
        continue;
      case ScipService::Taken::Nothing:
        break;
    }
    const int n = client_->receive(bytes, service_.room(), 0);
    // Failed or closed, and every byte it sent taken: a half line left over
    // goes with the client.
    if (n < 0) {
      dropClient();
      return;
    }
    if (n == 0) return;
    service_.append(bytes, n);
  }
}

UrgDevice_device::UrgDevice_device(const char* name) : pImpl(new Impl) {
  assign_device_port(pImpl->listener_, name, "UrgDevice_device(): fail assign port.\n");
}

UrgDevice_device::~UrgDevice_device() {
  Impl& d = *pImpl;
  if (d.client_) d.client_->disconnect();
  d.client_.reset();
  d.listener_.close();
}

void UrgDevice_device::setParameter(const char* key, const char* value) {
  if (key && value && std::string(key) == "Type") pImpl->type_ = value;
}

void UrgDevice_device::activate() {
  Impl& d = *pImpl;
  const ParameterSet& set = d.type_ == kUrg04lx.type ? kUrg04lx : kUtm30lx;
  SensorParameter parameter;
  parameter.model = set.model;
  parameter.distance_min = set.dmin;
  parameter.distance_max = set.dmax;
  parameter.area_total = set.ares;
  parameter.area_min = set.amin;
  parameter.area_max = set.amax;
  parameter.area_front = set.afrt;
  parameter.scan_rpm = set.scan;
  // The physics thread may be running this device meanwhile: the timing and
  // the body change together under the engine lock.
  const bool held = SimulationEngine::isLockedByCurrentThread();
  SimulationEngine engine;
  if (!held) engine.lock();
  d.service_.setParameter(parameter, set.ssStatus);
  d.maxRange_ = set.maxRange;
  d.period_ = period_of(set);
  d.windowStart_ = window_start_of(set);
  d.windowEnd_ = window_end_of(set);
  d.scanClock_ = 0;
  d.body_.activate();
  if (!held) engine.unlock();
}

void UrgDevice_device::execute() {
  Impl& d = *pImpl;
  if (!d.client_) {
    d.client_ = d.listener_.accept(0);
    if (!d.client_) return;
  }
  d.scanStep();
}

int UrgDevice_device::intervalMsec() const { return 1; }

void UrgDevice_device::setPosition(const Position<long>& position, OdeModel* parent, bool attach) {
  pImpl->body_.setPosition(position, parent, attach);
}

Position<long> UrgDevice_device::position() const { return pImpl->body_.position(); }

dBodyID UrgDevice_device::bodyId() const { return pImpl->body_.bodyId(); }

}  // namespace tarn
