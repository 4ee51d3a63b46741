#ifndef TARN_SIMULATOR_DEVICE_PORT_H
#define TARN_SIMULATOR_DEVICE_PORT_H

namespace tarn {

class TcpipListener;

// The port scheme of the devices that serve a wire protocol: up to 10 tries,
// each on the number that DeviceManager::nextPort hands out (used up whether
// or not the try succeeds). The first port the listener can listen on is
// recorded under name and returned. After the tenth failure failMessage is
// logged and std::runtime_error is thrown with that message less its final
// line feed.
int assign_device_port(TcpipListener& listener, const char* name, const char* failMessage);

}  // namespace tarn

#endif  // TARN_SIMULATOR_DEVICE_PORT_H
