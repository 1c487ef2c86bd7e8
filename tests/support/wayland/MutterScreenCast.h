#pragma once
// A screen cast of a MutterSession made as GNOME's remote desktop makes one,
// over a D-Bus connection of its own: ScreenCast.CreateSession, then
// RecordVirtual (a new monitor, made once a consumer connects) or
// RecordMonitor (an existing one), Session.Start, and the PipeWire node that
// the stream's PipeWireStreamAdded signal names. The cast lives as long as
// the object (its connection owns the session). Test thread only; every call
// is bounded.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace mirava::test {

class MutterScreenCast {
 public:
  // cursorMode: 0 hidden, 1 drawn into the picture, 2 as metadata.
  static std::unique_ptr<MutterScreenCast> recordVirtual(const std::string& busAddress, std::uint32_t cursorMode = 1,
                                                         std::string* why = nullptr);
  static std::unique_ptr<MutterScreenCast> recordMonitor(const std::string& busAddress, const std::string& connector,
                                                         std::uint32_t cursorMode = 1, std::string* why = nullptr);
  ~MutterScreenCast();
  MutterScreenCast(const MutterScreenCast&) = delete;
  MutterScreenCast& operator=(const MutterScreenCast&) = delete;

  std::uint32_t node() const { return node_; }
  // Session.Stop: the cast's monitor goes.
  void stop();

 private:
  struct Impl;
  MutterScreenCast();
  static std::unique_ptr<MutterScreenCast> record(const std::string& busAddress, const std::string& method,
                                                  const std::string& connector, std::uint32_t cursorMode,
                                                  std::string* why);
  std::unique_ptr<Impl> impl_;
  std::uint32_t node_ = 0;
};

}  // namespace mirava::test
