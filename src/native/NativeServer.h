#pragma once
// The one endpoint of the companion iPad app: the advertised TCP listener, the
// USB tunnels adopted as connections, every connection's handshake, admission
// against the DeviceRegistry and approval by the user, the fan-out of encoded
// pictures with acknowledgement-driven flow control, and the published state.
// All connection state lives on the serial queue "Mirava.native"; broadcast()
// and the getters may be called from any thread. onKeyframeNeeded (at most
// once per screen per picture interval) and onUncongested run on the server
// queue; the other callbacks are delivered on the main queue, folded by kind
// (MainDeliveries.h). Owned by the display session.

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "model/Bytes.h"
#include "model/ConnectionMode.h"
#include "model/DeviceRegistry.h"
#include "model/MacReportProtocol.h"
#include "model/RejectionCode.h"
#include "model/ReportedDisplay.h"
#include "model/Wire.h"
#include "model/WireFrame.h"
#include "model/ZoomViewport.h"
#include "native/AdmissionPolicy.h"
#include "native/BonjourAdvertiser.h"
#include "native/FDChannel.h"
#include "native/MainDeliveries.h"
#include "native/NativeTrace.h"
#include "native/USBMuxBridge.h"
#include "platform/Clock.h"
#include "platform/Random.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/Queue.h"

namespace mirava {

class SerialQueue;
class Cancellable;
class TcpConnection;
struct NativeServerAccess;

class NativeServer : public std::enable_shared_from_this<NativeServer> {
 public:
  // What tests (and only tests) change; the defaults are the product's.
  struct Options {
    std::uint16_t port = nativePort;
    Clock clock = uptimeClock;
    // Random bytes of approval request ids and the host id.
    RandomSource random = secureRandomBytes;
    double handshakeDeadline = 10.0;  // seconds a new network connection may stay new
    double requestExpiry = 60.0;      // seconds an approval request may wait
    double dismissGrace = 2.0;        // seconds a dismissed connection waits for its notice to go out
    double wifiDropRefresh = 20.5;    // seconds after a Wi-Fi drop until the state is published again
    // Seconds between heartbeat ticks; 0: no timer (a test drives the ticks).
    double heartbeatInterval = 1.0;
    // Admitted iPads, USB tunnels included; while they hold every place a
    // new network connection gets only a look, to read whether it is one of
    // them reconnecting, and is refused otherwise. Approval requests and connections
    // still describing themselves have places of their own, beyond these
    // (see AdmissionPolicy.h).
    std::size_t maxOpenConnections = 4;
    std::size_t maxWaitingRequests = 4;
    std::size_t maxHandshakes = 16;
    // Looks for newcomers while every handshake place is held, and the
    // seconds one may last without a `device` (about a round trip).
    std::size_t maxLooks = 4;
    double lookTime = 0.5;
    // Seconds between attempts to open a listener whose port was in use at start().
    double listenerRetryInterval = 5.0;
    // The store of "nativeHostID", "defaultConnectionMode" and the USB maps; null: the standard one.
    std::shared_ptr<UserDefaults> defaults;
    // Null: advertise through avahi-daemon.
    std::function<std::unique_ptr<BonjourAdvertiser>()> makeAdvertiser;
    // Empty: the machine's pretty host name, else its host name, else "Computer".
    std::string macName;
    // The usbmuxd socket; empty: the bridge's default.
    std::string usbmuxdSocket;
    // Runs first in the handlers that other threads call (the USB bridge's
    // device list, a frame's send completion), so a test can drop the server there.
    std::function<void()> foreignThreadHook;
  };

  // One open connection, network or USB. Owned by `clients` on the server queue.
  struct Client {
    Client(bool usb, std::function<void(SharedBytes, std::function<void()>)> send, std::function<void()> cancel);

    WireParser parser;
    bool authorized = false;
    std::string requestID;  // canonical upper-case UUID, made with the approval request
    std::optional<double> requestedAt;
    std::optional<std::string> name;
    bool automaticReconnect = false;
    bool closing = false;
    // Flow control, driven by the frame fan-out and the heartbeat.
    int inflight = 0;
    bool needsKey = true;
    std::vector<double> sentTimes;
    double delayMs = 0;
    std::optional<double> unackedSince;
    double lastHeard = 0;
    std::optional<std::string> remoteHost;
    std::optional<std::string> deviceID;
    std::optional<std::string> model;
    std::optional<ReportedDisplay> display;
    std::optional<Bytes> metadata;
    std::optional<std::string> version;
    std::optional<std::int64_t> usbDeviceID;
    std::optional<std::string> usbUDID;
    bool appVerified = false;
    bool remoteZoom = false;
    bool displayedFrame = false;
    std::optional<ZoomViewport> zoomViewport;
    std::optional<MacReportProtocol::Device> reportDevice;
    std::optional<std::string> system;
    std::int64_t order = 0;
    bool activated = false;
    ConnectionMode mode;
    const bool usb;
    std::function<void(SharedBytes, std::function<void()>)> sendBytes;
    std::function<void()> cancel;
    // Drops what was handed to the transport and has not started to go out.
    std::function<void()> dropUnsent;
    bool unsentDropped = false;
    // Bytes handed to the transport and not yet written (their send has not
    // completed); completions may run on a USB channel's write thread.
    std::shared_ptr<std::atomic<std::size_t>> unsent = std::make_shared<std::atomic<std::size_t>>(0);

    // The connection's number, unique for the life of the process ("anon-" keys).
    std::uint64_t serial = 0;
    // Its last handshake step (its accept, its first `device`, its approval
    // request): when, and a number that grows with each step of any
    // connection, so the smallest stepped longest ago. Nothing else a peer
    // sends counts as progress.
    double steppedAt = 0;
    std::uint64_t stepOrder = 0;
    // It holds a look place, not a handshake place (AdmissionPolicy.h).
    bool look = false;
    // Accepted while every iPad place was held: only a look, to read whether
    // it is an iPad taking over its own stale place.
    bool beyondBound = false;
    // Its description names a device the registry remembers.
    bool namesRemembered = false;
    // Whether the host information may carry the stored credential: not when
    // an admission by cable could not renew a remembered device's credential.
    bool discloseCredential = true;
    bool pending() const { return requestedAt.has_value(); }
    bool isNew() const { return !authorized && !requestedAt && !closing; }
  };

  struct ConnectedDevice {
    std::string id;
    std::string name;
    std::optional<std::string> model;
    ConnectionMode mode = ConnectionMode::lan;
    std::optional<std::string> system;
    std::optional<std::string> version;
    bool initialized = false;
    bool remoteZoom = false;
    bool displayedFrame = false;
    std::string screen;
    std::optional<ReportedDisplay> display;
    bool usb() const { return mode == ConnectionMode::usb; }
    bool operator==(const ConnectedDevice&) const = default;
  };

  struct ConnectionRequest {
    std::string id;
    std::string name;
    ConnectionMode mode = ConnectionMode::lan;
    std::string model;
    std::string system;
    bool remembersApproval = true;
    bool operator==(const ConnectionRequest&) const = default;
  };

  static inline const std::string disconnectedMessage = "已在电脑上断开。";
  // User-defaults keys of what USB connections taught the server.
  static constexpr const char* verifiedUSBUDIDsKey = "verifiedUSBUDIDs";
  static constexpr const char* initializedUSBDeviceIDsKey = "initializedUSBDeviceIDs";
  static constexpr std::size_t maxAdvertisedNameCharacters = 80;
  // Seconds of one picture at the highest frame rate.
  static constexpr double keyframeInterval = 1.0 / 30;
  // Unsent bytes past which a peer that does not read is closed as a failed
  // transport: before admission only `hostIdentity`, `approvalPending` and
  // pings go out, a few hundred bytes; an admitted connection holds at most
  // a few frames (each under the 8 MiB payload limit) before flow control
  // calls its screen congested. The `rejection` and `error` of a connection
  // that is ending are never held back.
  static constexpr std::size_t maxUnsentBytes = 4u << 10;
  static constexpr std::size_t maxUnsentBytesAdmitted = 64u << 20;
  // Bytes a connection not yet admitted may have of a message still arriving.
  static constexpr std::size_t maxHandshakeBytes = 1u << 20;

  static std::shared_ptr<NativeServer> make(std::shared_ptr<DeviceRegistry> registry);
  static std::shared_ptr<NativeServer> make(std::shared_ptr<DeviceRegistry> registry, Options options);
  // The production registry over the standard user defaults.
  static std::shared_ptr<DeviceRegistry> standardRegistry();
  ~NativeServer();
  NativeServer(const NativeServer&) = delete;
  NativeServer& operator=(const NativeServer&) = delete;

  // Starts the USB bridge and the advertised listener; throws std::system_error
  // when the listener cannot be created. While the port is in use, the server
  // tries again every listenerRetryInterval and calls onListening once it listens.
  void start();
  // A USB tunnel to the app (from the USB bridge's thread): adopted as a
  // connection on the server queue. Returns the function that closes it; the
  // bridge's `done` runs once the tunnel has closed.
  std::function<void()> adoptUSB(int socket, const USBMuxBridge::Device& device, std::function<void()> done);
  // Asynchronously closes the listener and every connection, then publishes.
  void stop();
  void updatePreferredMode(ConnectionMode mode);
  // The user's answer to a connection request; any thread.
  void respond(const std::string& requestID, bool allow);

  DeviceRegistry& registry() const { return *registry_; }
  const std::string& hostID() const { return hostID_; }
  const std::string& macName() const { return macName_; }
  // The TCP port actually bound (the configured one, or the system's pick for 0).
  std::uint16_t listeningPort() const { return boundPort_.load(); }

  // Published state; any thread, each read under snapshotLock only.
  int connectedCount() const;
  std::vector<ConnectedDevice> devices() const;
  std::vector<ConnectionRequest> connectionRequests() const;
  std::vector<USBMuxBridge::Device> usbDevices() const;
  std::vector<MacReportProtocol::Device> reportDevices() const;
  bool hasDisplayedFrame() const;
  bool streaming() const;
  void setStreaming(bool on);
  // True for 20 s after an admitted network connection dropped, while none is admitted.
  bool wifiDropped() const;
  // Waits for the server queue: never call it there.
  bool usbStreaming() const;

  // Frame fan-out (any thread). The picture is framed once here; with a key it
  // goes to the admitted connections of that screen key, without to all.
  void broadcast(const WireFrame& frame, const std::optional<std::string>& screen);
  // Read under flowLock, for the capture threads.
  bool isCongested(const std::string& screen) const;
  bool hasSubscribers(const std::string& screen) const;
  // Largest smoothed acknowledgement delay (ms) among admitted connections.
  std::optional<std::int64_t> latencyMs() const;

  // Device commands of the window (main thread). forgetDevice and blockDevice
  // wait for the server queue, so they must never be called on it (nor from
  // onKeyframeNeeded or onUncongested).
  void disconnect(const std::string& deviceID);
  void disconnectAll();
  void setZoom(const std::string& deviceID, std::uint8_t value);
  void setAutoReconnect(bool value, const std::string& deviceID);
  bool forgetDevice(const std::string& deviceID);
  void blockDevice(const std::string& deviceID);
  void unblockDevice(const std::string& deviceID);
  void broadcastHostInfo();
  void updateScreenRecordingPermission(bool granted);
  void updateScreenSides(const std::map<std::string, std::string>& sides);

  // The report record of an admitted iPad from its `device` payload; nothing
  // when the payload does not describe one (an older system never seen over
  // USB included).
  static std::optional<MacReportProtocol::Device> makeReportDevice(const Bytes& payload, ConnectionMode mode,
                                                                   const std::optional<std::string>& usbUDID,
                                                                   const std::optional<std::string>& knownUDID);

  // Set once by the owner before start().
  std::function<void(std::optional<std::string>)> onKeyframeNeeded;  // server queue
  std::function<void(std::string)> onUncongested;                    // server queue
  std::function<void(RejectionCode, std::string)> onDeviceRefused;
  std::function<void(std::string, bool)> onDeviceDeparted;
  std::function<void()> onChange;
  std::function<void(std::map<std::string, ZoomViewport>)> onZoomViewportsChanged;
  std::function<void(MacReportProtocol::Connection, bool, std::vector<MacReportProtocol::Device>)> onReportSnapshot;
  std::function<void(std::string)> onError;
  // The listener that start() could not open is listening after all.
  std::function<void()> onListening;

  // Texts of the iPad side (Chinese only).
  static std::string message(RejectionCode code);
  // Peer-supplied name to a single-line name of at most 80 characters; nothing when empty.
  static std::optional<std::string> cleanDeviceName(const nlohmann::json* value);
  static bool isGenericName(const std::string& name);
  static std::string fallbackName(const Client& client, const std::optional<std::string>& reported);
  static std::optional<std::string> deviceModel(const Client& client);
  // The Bonjour service for a mode; `direct` is advertised for usb.
  BonjourService advertisedService(ConnectionMode mode) const;

 private:
  friend struct NativeServerAccess;
  friend class TcpConnection;
  using ClientPtr = std::shared_ptr<Client>;
  struct Listener;

  NativeServer(std::shared_ptr<DeviceRegistry> registry, Options options);
  double now() const { return options_.clock(); }
  UserDefaults& defaults() const;

  // Flow control and heartbeat (server queue).
  void heartbeatTick();
  void checkDirectAddress(double time);
  void fanOut(const SharedBytes& message, bool keyframe, const std::optional<std::string>& screen);
  void sendCounted(const ClientPtr& client, const SharedBytes& message, bool congestionAfter);
  void acknowledge(const ClientPtr& client);
  void videoStatus(const ClientPtr& client, const Bytes& payload);
  void updateCongestion();

  // Listener and transports (server queue).
  // Opens, binds and starts the listener on the configured port.
  std::error_code openListener(Listener& listener);
  // Server queue: the opened listener starts accepting and is advertised.
  void installListener(std::unique_ptr<Listener> listener);
  void scheduleListenerRetry();
  void retryListener();
  void acceptNext();
  void accept(std::shared_ptr<TcpConnection> connection);
  // The open connections as the admission rules see them, but `except`.
  std::vector<AdmissionPolicy::Place> places(const Client* except = nullptr) const;
  ClientPtr clientWithSerial(std::uint64_t serial) const;
  // Asks the admission rules for a place for a new connection and makes the
  // room they choose; false when the newcomer is refused.
  bool makeRoom(Client& newcomer);
  // The same once a connection has described itself; false when it is closed.
  bool makeRoomForDescribed(Client& client);
  // Ends a connection whose place another one takes; the admission rules
  // remember the source of one that had made no step.
  void giveWay(Client& victim, const std::string& why);
  void armLook(const ClientPtr& client);
  // Traces the refusal of a connection accepted while every iPad place was held.
  void refusedBeyondBound(const Client& client);
  // The same for an approval request; false when the request is refused.
  bool makeRoomForRequest(const ClientPtr& client);
  void step(Client& client);
  void receive(const ClientPtr& client, const Bytes& chunk);
  void register_(const ClientPtr& client);
  // Schedules the check of the earliest handshake deadline.
  void armHandshakeDeadline();

  // Handshake and admission (server queue).
  void handle(WireType type, const Bytes& payload, const ClientPtr& client);
  void hello(const ClientPtr& client, const Bytes& payload);
  void cableAdmission(const ClientPtr& client);
  void requestApproval(const ClientPtr& client);
  void deviceDescription(const ClientPtr& client, const Bytes& payload);
  void keyframeRequest(const ClientPtr& client);
  // onKeyframeNeeded for one screen at most once per picture interval: a key
  // frame answers every request made before it, so requests within the
  // interval become one raise at its end.
  void raiseKeyframeNeeded(const std::string& screen);
  void deferredKeyframe(const std::string& screen);
  bool expirySweep();
  std::optional<RejectionCode> deviceGate(const std::optional<std::string>& deviceID) const;
  void admissionPath(const ClientPtr& client, bool freshCredential);
  bool admit(const ClientPtr& client);
  bool remember(const ClientPtr& client, bool freshCredential);
  void activate(const ClientPtr& client);
  void rememberCredentialHost(const std::string& deviceID, const std::string& host);
  static constexpr std::size_t maxCredentialHosts = 64;
  void refuse(const ClientPtr& client, RejectionCode code);
  void dismiss(const ClientPtr& client, const std::optional<std::string>& notice);
  void remove(const Client* key);
  void send(const ClientPtr& client, WireType type, const Bytes& payload, std::function<void()> done = {});
  // The `rejection` and `error` of a connection that is ending: the frames
  // not yet started are dropped first, and no cap holds these two back.
  void sendFarewell(const ClientPtr& client, WireType type, const Bytes& payload, std::function<void()> done = {});
  // Hands bytes to the client's transport, counting them until they are written.
  void transmit(const ClientPtr& client, SharedBytes bytes, std::function<void()> done, bool capped = true);
  ConnectionRequest connectionRequest(const Client& client) const;

  // Published state (server queue).
  void publish();
  // A publish only when the snapshots would differ from the last ones.
  void publishIfChanged();
  void publishSnapshot(bool always);
  void publishZoomViewports();
  void zoomViewport(const ClientPtr& client, const Bytes& payload);
  void sendHostInfo(const ClientPtr& client);
  void touchRecent(const ClientPtr& client);
  void updateReport(const ClientPtr& client);
  void sendHostInfoToAll();
  // A copy of `clients_`, for walks whose steps may end connections.
  std::vector<ClientPtr> clientList() const;
  ConnectedDevice connectedDevice(const Client& client) const;

  // `foldKey` names what a later delivery of the same key supersedes.
  void deliverOnMain(std::string foldKey, std::function<void(NativeServer&)> work);
  std::string label(const Client& client) const;
  std::string screenKey(const Client& client) const;

  const Options options_;
  std::string hostID_;
  // Shared with the USB channels, whose sockets live on it: a channel still
  // finishing a write keeps it until the channel itself is gone.
  std::shared_ptr<SerialQueue> queue_;
  std::unique_ptr<Listener> listener_;
  std::optional<std::array<std::uint8_t, 16>> directAddress_;
  ConnectionMode advertisedMode_ = ConnectionMode::direct;
  double nextAddressCheck_ = 0;
  std::map<const Client*, ClientPtr> clients_;
  std::int64_t nextOrder_ = 0;
  mutable std::mutex snapshotLock_;
  int active_ = 0;
  std::vector<ConnectedDevice> deviceSnapshot_;
  std::vector<ConnectionRequest> requestSnapshot_;
  std::shared_ptr<DeviceRegistry> registry_;
  std::vector<MacReportProtocol::Device> reportSnapshot_;
  bool displayedFrameSnapshot_ = false;
  std::map<std::string, std::string> usbUDIDs_;
  std::set<std::string> initializedIDs_;
  std::optional<double> lastWiFiDrop_;
  std::vector<USBMuxBridge::Device> usbDeviceSnapshot_;
  std::unique_ptr<USBMuxBridge> usbBridge_;
  std::string macName_;
  std::shared_ptr<Cancellable> heartbeat_;
  bool screenRecordingGranted_ = false;
  std::map<std::string, std::string> screenSides_;
  std::map<std::string, ZoomViewport> publishedZoomViewports_;
  bool streamingFlag_ = false;  // snapshotLock
  // Every main-queue callback but the two of the server queue, folded by kind.
  std::shared_ptr<MainDeliveries> deliveries_;
  std::map<std::string, double> lastKeyRequest_;
  struct KeyPacing {
    std::optional<double> last;  // uptime of the last raise
    bool deferred = false;
  };
  std::map<std::string, KeyPacing> keyPacing_;
  mutable std::mutex flowLock_;
  std::set<std::string> congestedScreens_;
  std::set<std::string> subscribedScreens_;
  std::optional<std::int64_t> latency_;
  std::unique_ptr<BonjourAdvertiser> advertiser_;
  std::atomic<std::uint16_t> boundPort_{0};
  std::shared_ptr<Cancellable> listenerRetry_;
  // Network connections in the order they were accepted, with the moment
  // their handshake deadline ends.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::weak_ptr<Client>>> handshakeDeadlines_;
  std::uint64_t nextSerial_ = 0;
  std::uint64_t nextProgress_ = 0;
  AdmissionPolicy admission_;
  // The address from which each remembered iPad was last admitted over the
  // network (its credential, or the user's approval); bounded.
  std::map<std::string, std::string> credentialHosts_;
};

}  // namespace mirava
