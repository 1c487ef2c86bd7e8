// The handshake of a native connection: its self-description, admission
// against the registry, the user's approval, refusal, dismissal and removal.
// Everything here runs on the server queue, except respond(), which hops there.

#include <nlohmann/json.hpp>

#include "model/DeviceModelNames.h"
#include "model/MacReportProtocol.h"
#include "native/NativeServer.h"
#include "native/NativeTrace.h"
#include "platform/BoundedJson.h"
#include "platform/Utf8.h"
#include "platform/dispatch/SerialQueue.h"

namespace mirava {

namespace {

// dismiss() sends this when the registry could not store the device and its gate names no code
// that would explain why.
constexpr const char* rememberFailedMessage = "无法保存连接授权，请重试。";
// Uptimes are large: a whole interval later can compare a hair short.
constexpr double keyframeSlack = 1e-6;

// UTF-8 decoding of text that nlohmann already validated.
struct CodePoint {
  char32_t value;
  // Bytes used, from 1 to 4; it is never 0, so a loop that advances by it ends.
  std::size_t length;
};

// The lead byte gives the length and the top bits, and each following byte adds six. "é" is C3 A9:
// C3 means two bytes and leaves 3, then (3 << 6) | 0x29 gives 0xE9.
CodePoint decodeAt(const std::string& text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text counts as one byte, so nothing past the end is read.
  if (i + length > text.size()) return {lead, 1};
  char32_t value = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
  for (std::size_t k = 1; k < length; ++k) value = (value << 6) | (byte(i + k) & 0x3F);
  return {value, length};
}

// Control and format characters (general categories Cc and Cf).
bool isControl(char32_t c) {
  // The ranges take in zero-width characters, the byte order mark and the marks that steer text
  // direction. cleanDeviceName() treats each as a word break, so none of them stays in a name.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x600 && c <= 0x605) || c == 0x61C ||
         c == 0x6DD || c == 0x70F || c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0001 && c <= 0xE007F);
}

bool isWhitespace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which is one per code point:
// "é" has two bytes and counts once.
std::size_t characterCount(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

std::string lowered(std::string text) {
  // std::tolower is undefined for negative values, which a plain char above 0x7F can have; hence
  // the cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The comma belongs to model identifiers such as "iPad13,4". Empty text fails, so a model that
// passes has at least one character.
bool onlyModelCharacters(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!std::isalnum(c) && c != '_' && c != ',') return false;
  }
  return true;
}

// "^[0-9]+(\.[0-9]+){0,3}\z"
bool isVersion(const std::string& text) {
  int components = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // A component without digits fails, which covers "", ".1", "16." and "16..2".
    if (i == start) return false;
    ++components;
    if (i == text.size()) return components <= 4;
    if (text[i] != '.') return false;
    ++i;
  }
}

// For the trace alone. rejection() is dereferenced in the reject case only, where hello() relies
// on it too.
std::string verdictText(const Admission& verdict) {
  switch (verdict.kind()) {
    case Admission::Kind::admit:
      return "admit";
    case Admission::Kind::needsApproval:
      return "needsApproval";
    case Admission::Kind::reject:
      return "reject(" + std::string(toString(*verdict.rejection())) + ")";
  }
  return "?";
}

}  // namespace

// ---------------------------------------------------------------------------
// Names

std::string NativeServer::message(RejectionCode code) {
  // The text for the user. refuse() hands it to dismiss(), which sends it as the error message
  // after the code itself has gone out as a rejection.
  switch (code) {
    case RejectionCode::blocked:
      return "这台 iPad 已被这台电脑禁止连接。如需恢复，请在电脑上 Mirava 的设置中解除禁止。";
    case RejectionCode::full:
      return "这台电脑已记住 " + std::to_string(DeviceRegistry::maxRecords) +
             " 台设备。在电脑版 Mirava 的「设置 → 已记住的设备」里清理一台不用的设备，就能添加这台了。";
    case RejectionCode::credentialRevoked:
      return "连接授权已失效，请重新选择这台电脑，并在电脑上允许连接。";
    case RejectionCode::declined:
      return "电脑已拒绝连接，请确认选择了正确的电脑后重试。";
    case RejectionCode::timeout:
      return "连接请求已超时，请在 iPad 上重新选择这台电脑。";
    case RejectionCode::identityUnavailable:
      return "无法识别这台 iPad，请重新打开 Mirava 后再连接。";
    case RejectionCode::manualConnectionRequired:
      return std::string(manualConnectionRequiredMessage);
  }
  return {};
}

// Splits the text at control and whitespace characters and joins the words with single spaces, so
// "  My\tiPad " becomes "My iPad". A missing value, one that is not a string, or one with no words
// left gives nullopt, and callers then look for another name.
std::optional<std::string> NativeServer::cleanDeviceName(const nlohmann::json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  std::string words;
  std::string word;
  auto endWord = [&] {
    // Does nothing for an empty word, so a run of separators yields one space and leading ones
    // yield none.
    if (word.empty()) return;
    if (!words.empty()) words += ' ';
    words += word;
    word.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    auto [c, length] = decodeAt(text, i);
    if (isControl(c) || isWhitespace(c)) {
      endWord();
    } else {
      word.append(text, i, length);
    }
    i += length;
  }
  endWord();
  if (words.empty()) return std::nullopt;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Cuts before the first byte of the 81st character, so a multi-byte character is not split.
    if ((static_cast<unsigned char>(words[i]) & 0xC0) != 0x80 && ++characters > 80) return words.substr(0, i);
  }
  return words;
}

// Matches the whole name without regard to case: "iPad" is generic, "Kitchen iPad" is not.
bool NativeServer::isGenericName(const std::string& name) {
  static const std::set<std::string> generic{"ipad", "iphone", "ipod", "ipod touch", "ios"};
  return generic.count(lowered(name)) > 0;
}

// Takes the first name that tells devices apart: the reported one, the marketing name, then the
// raw model. If all are generic or missing, the end of the device id sets it apart: a reported
// "iPad" with an id ending in 9F3C becomes "iPad · 9F3C".
std::string NativeServer::fallbackName(const Client& client, const std::optional<std::string>& reported) {
  if (reported && !isGenericName(*reported)) return *reported;
  if (client.model && !client.model->empty()) {
    std::string marketing = deviceMarketingName(*client.model);
    if (!isGenericName(marketing)) return marketing;
    if (!isGenericName(*client.model)) return *client.model;
  }
  if (client.deviceID) {
    std::string base = reported ? *reported : (client.model && !client.model->empty()) ? *client.model : "iOS";
    const auto& id = *client.deviceID;
    // The last 4 characters, whole characters only.
    std::size_t start = id.size();
    // Walks back over bytes and counts those that start a character. An id shorter than four
    // characters is used whole.
    for (int seen = 0; start > 0 && seen < 4;) {
      --start;
      if ((static_cast<unsigned char>(id[start]) & 0xC0) != 0x80) ++seen;
    }
    return base + " · " + id.substr(start);
  }
  return reported ? *reported : "iPad";
}

// Follows the same preference as fallbackName() but gives nullopt rather than a generic word, so
// the approval request shows a model only when it says something.
std::optional<std::string> NativeServer::deviceModel(const Client& client) {
  if (!client.model || client.model->empty()) return std::nullopt;
  std::string marketing = deviceMarketingName(*client.model);
  if (!isGenericName(marketing)) return marketing;
  if (!isGenericName(*client.model)) return *client.model;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Dispatcher

void NativeServer::handle(WireType type, const Bytes& payload, const ClientPtr& client) {
  // A message that arrives after remove(), or while the connection is closing, is dropped before
  // it can refresh lastHeard or restart the handshake.
  auto found = clients_.find(client.get());
  if (client->closing || found == clients_.end() || found->second != client) return;
  client->lastHeard = now();

  // What a message may do depends on the client's state: admitted, waiting for the user's answer,
  // or still introducing itself. Each of the first two branches returns, so a message is judged by
  // one state alone.
  if (client->authorized) {
    switch (type) {
      case WireType::requestKey:
        keyframeRequest(client);
        break;
      case WireType::ready:
        // The first `ready` after admission opens the way for videoStatus and zoomViewport;
        // repeats change nothing and publish nothing.
        if (!client->appVerified) {
          client->appVerified = true;
          updateReport(client);
          publish();
        }
        break;
      case WireType::ack:
        acknowledge(client);
        break;
      case WireType::videoStatus:
        if (client->appVerified) videoStatus(client, payload);
        break;
      case WireType::zoomViewport:
        if (client->appVerified) zoomViewport(client, payload);
        break;
      default:
        // pong only refreshes lastHeard; hello and device are ignored once admitted.
        break;
    }
    return;
  }
  if (client->pending()) {
    // While the user is being asked, `device` and `requestKey` are ignored, so the description
    // behind the request stays as it was and a cable client cannot be admitted around the
    // question.
    if (type != WireType::hello) return;
    // Expiry is checked here as well, so a hello that comes after the deadline ends the request
    // instead of being weighed again.
    if (now() - *client->requestedAt >= options_.requestExpiry) {
      if (expirySweep()) publish();
      return;
    }
    hello(client, payload);
    return;
  }
  switch (type) {
    case WireType::hello:
      hello(client, payload);
      break;
    case WireType::requestKey:
      // Over USB a key request stands in for `hello` and carries no credential; over the network
      // it means nothing before admission.
      if (client->usb) cableAdmission(client);
      break;
    case WireType::device:
      deviceDescription(client, payload);
      break;
    default:
      break;
  }
}

void NativeServer::keyframeRequest(const ClientPtr& client) {
  client->needsKey = true;
  raiseKeyframeNeeded(screenKey(*client));
}

// Limits keyframes per screen, not per client. The first request is raised at once; one that comes
// within the interval sets `deferred` and starts a single timer, and further requests are folded
// into that until it fires.
void NativeServer::raiseKeyframeNeeded(const std::string& screen) {
  auto& pacing = keyPacing_[screen];
  if (pacing.deferred) return;
  double time = now();
  if (!pacing.last || time - *pacing.last >= keyframeInterval - keyframeSlack) {
    pacing.last = time;
    if (onKeyframeNeeded) onKeyframeNeeded(screen);
    return;
  }
  pacing.deferred = true;
  deferredKeyframe(screen);
}

// Waits out the rest of the interval by the server's clock, then raises once.
void NativeServer::deferredKeyframe(const std::string& screen) {
  double left = keyframeInterval - (now() - keyPacing_[screen].last.value_or(now()));
  // The wait is at least a quarter of the interval, so a tiny remainder does not make the timer
  // re-arm in quick succession. With a tenth of the interval left, it still waits a quarter.
  queue_->after(std::max(left, keyframeInterval / 4), [weak = weak_from_this(), screen] {
    auto self = weak.lock();
    if (!self) return;
    auto& pacing = self->keyPacing_[screen];
    double time = self->now();
    // If the server's clock says the timer came too early, it waits again and `deferred` stays
    // set, so requests in the meantime start no second timer.
    if (pacing.last && time - *pacing.last < keyframeInterval - keyframeSlack) return self->deferredKeyframe(screen);
    pacing.deferred = false;
    pacing.last = time;
    if (self->onKeyframeNeeded) self->onKeyframeNeeded(screen);
  });
}

// Refuses the overdue requests and tells whether there were any; publishing is left to the caller.
bool NativeServer::expirySweep() {
  std::vector<ClientPtr> expired;
  double time = now();
  for (auto& [key, client] : clients_) {
    if (!client->closing && client->requestedAt && time - *client->requestedAt >= options_.requestExpiry) {
      expired.push_back(client);
    }
  }
  // Refused after the loop, so that nothing a refusal sets off can change clients_ while it is
  // being walked.
  for (auto& client : expired) refuse(client, RejectionCode::timeout);
  return !expired.empty();
}

// The payload is the credential, empty if the app has none. The registry weighs it together with
// the claimed id and whether the app connected by itself; the verdict leads to admission, a
// question to the user or a refusal.
void NativeServer::hello(const ClientPtr& client, const Bytes& payload) {
  std::optional<std::string> id;
  // Without a valid id the registry is asked with none, and should it want approval, deviceGate()
  // turns that into identityUnavailable.
  if (client->deviceID && MacReportProtocol::validUUID(*client->deviceID)) id = client->deviceID;
  std::string credential = validUtf8(payload);
  Admission verdict = registry_->admission(id, credential, client->automaticReconnect);
  nativeTrace("hello " + label(*client) + " credential=" + (payload.empty() ? "none" : "present") + " -> " +
              verdictText(verdict));
  switch (verdict.kind()) {
    case Admission::Kind::admit:
      // Once the user has been asked, a hello cannot answer for them: the request waits for
      // respond() or its expiry.
      if (client->pending()) return;
      admissionPath(client, false);
      return;
    case Admission::Kind::needsApproval:
      // Checked before asking, so the user is not shown a request that admit() would turn down
      // anyway.
      if (auto code = deviceGate(id)) {
        refuse(client, *code);
        return;
      }
      // A repeated hello neither opens a second request nor extends the first one's time.
      if (client->pending()) return;
      requestApproval(client);
      return;
    case Admission::Kind::reject: {
      auto code = *verdict.rejection();
      refuse(client, code);
      if (code != RejectionCode::manualConnectionRequired) publish();
      return;
    }
  }
}

// Admission over USB, without a credential. A device with no record, or with autoReconnect on, is
// admitted directly when the user started the connection; an automatic one needs a record with
// autoReconnect on.
void NativeServer::cableAdmission(const ClientPtr& client) {
  if (auto code = deviceGate(client->deviceID)) {
    // An automatic connection with another gate code goes on: without a record it is told that a
    // manual connection is required, and with one admit() checks the gate again.
    if (*code == RejectionCode::blocked || !client->automaticReconnect) {
      refuse(client, *code);
      return;
    }
  }
  auto record = client->deviceID ? registry_->record(*client->deviceID) : std::nullopt;
  if (client->automaticReconnect && (!record || !record->autoReconnect)) {
    refuse(client, RejectionCode::manualConnectionRequired);
    return;
  }
  if (!record || record->autoReconnect) {
    admissionPath(client, true);
    return;
  }
  // What remains is a device the user connected by hand whose record has autoReconnect off, so the
  // computer's user decides.
  requestApproval(client);
}

// The request the user answers by its id: without a random id of its own it
// could be taken for another iPad's, so a failed random source makes none.
void NativeServer::requestApproval(const ClientPtr& client) {
  auto id = randomUUID(options_.random);
  if (!id) {
    nativeTrace("random source failed: no request id for " + label(*client));
    refuse(client, RejectionCode::identityUnavailable);
    return;
  }
  // Room is made before this client becomes a request itself; on false it has already been
  // refused.
  if (!makeRoomForRequest(client)) return;
  // From here respond() can find the client by this id, and the expiry counts from requestedAt.
  client->requestID = *id;
  client->requestedAt = now();
  step(*client);
  send(client, WireType::approvalPending, {});
  publish();
}

// Fills in the client from the app's JSON. Each member is optional, and one of the wrong type or
// size is passed over without failing the rest. The reply is the host's id and name.
void NativeServer::deviceDescription(const ClientPtr& client, const Bytes& payload) {
  // `metadata` doubles as the mark that a description was accepted. Unreadable JSON returns before
  // it is set, so the app may then still send a readable one.
  if (client->metadata) {
    // The app describes itself once per connection; answering every repeat
    // would let a peer that never reads pile up replies.
    nativeTrace("second description from " + label(*client));
    client->cancel();
    return;
  }
  // Too deep a description is as unreadable as one that is not JSON; a text
  // in it that is not UTF-8 is read with replacement characters.
  auto parsed = parseBoundedJson(validUtf8(payload));
  if (!parsed || !parsed->is_object()) return;
  const auto& object = *parsed;
  auto member = [&](const char* key) -> const nlohmann::json* {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  };
  auto reconnect = member("automaticReconnect");
  // Anything but a JSON true, such as 1 or "true", counts as a connection made by hand.
  client->automaticReconnect = reconnect && reconnect->is_boolean() && reconnect->get<bool>();
  if (auto value = member("id"); value && value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    if (!text.empty() && characterCount(text) <= 64) {
      // An id without a canonical form is kept as sent. It can still end up in the fallback name,
      // while deviceGate() decides later whether it is valid for admission.
      client->deviceID = DeviceRegistry::canonicalDeviceID(text).value_or(text);
    }
  }
  if (auto value = member("model"); value && value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    if (text.size() <= 32 && onlyModelCharacters(text)) client->model = text;
  }
  client->display = ReportedDisplay::parse(object);
  auto zoom = member("remoteZoom");
  client->remoteZoom = zoom && zoom->is_boolean() && zoom->get<bool>();
  client->name = cleanDeviceName(member("displayName"));
  // fallbackName() reads deviceID and model, so both have to be set before this.
  if (!client->name) client->name = fallbackName(*client, cleanDeviceName(member("name")));
  // Its description is its first step.
  step(*client);
  client->metadata = payload;
  std::string display = "none";
  if (client->display) {
    // The shortest form that reads back the same, with at least one decimal: 2.0, 2.25.
    char scale[32];
    // 15 digits with sign, point and exponent take at most 22 characters, so the buffer is large
    // enough.
    std::snprintf(scale, sizeof scale, "%.15g", client->display->scale);
    std::string scaleText = scale;
    if (scaleText.find_first_of(".e") == std::string::npos) scaleText += ".0";
    display = std::to_string(client->display->width) + "x" + std::to_string(client->display->height) + "@" + scaleText;
  }
  nativeTrace("device info " + label(*client) + " model=" + client->model.value_or("?") + " display=" + display);
  // Says that the claimed id has a record, not that the claim is proven; hello() weighs the
  // credential. places() passes this on, so it has to be set before room is made.
  client->namesRemembered = client->deviceID && DeviceRegistry::isValidDeviceID(*client->deviceID) &&
                            registry_->record(*client->deviceID).has_value();
  // A client left without a handshake place gets no host identity.
  if (!makeRoomForDescribed(*client)) return;
  if (auto os = member("os"); os && os->is_object()) {
    auto version = os->find("version");
    if (version != os->end() && version->is_string()) {
      const auto& text = version->get_ref<const std::string&>();
      if (text.size() <= 24 && isVersion(text)) {
        client->version = text;
        std::string major = text.substr(0, text.find('.'));
        // Drops leading zeros but keeps one digit: "013" becomes "13", and "000" becomes "0"
        // because npos is capped at the last index.
        major.erase(0, std::min(major.find_first_not_of('0'), major.size() - 1));
        // More than two digits counts as modern without conversion, so std::stoi gets two digits
        // at most and cannot overflow.
        bool modern = major.size() > 2 || std::stoi(major) >= 13;
        bool iPad = client->model && client->model->rfind("iPad", 0) == 0 && modern;
        // A model starting with "iPad" and version 16.2 gives "iPadOS 16.2"; version 12.5, or a
        // missing model, gives "iOS".
        client->system = std::string(iPad ? "iPadOS" : "iOS") + " " + text;
      }
    }
  }
  nlohmann::ordered_json identity;
  identity["id"] = hostID_;
  identity["name"] = macName_;
  send(client, WireType::hostIdentity,
       [&] {
         // By default dump() throws on text that is not valid UTF-8; `replace` keeps an odd
         // computer name from breaking the reply.
         std::string text = identity.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
         return Bytes(text.begin(), text.end());
       }());
}

// ---------------------------------------------------------------------------
// Admission

std::optional<RejectionCode> NativeServer::deviceGate(const std::optional<std::string>& deviceID) const {
  if (!deviceID || !DeviceRegistry::isValidDeviceID(*deviceID)) return RejectionCode::identityUnavailable;
  return registry_->gate(deviceID);
}

void NativeServer::admissionPath(const ClientPtr& client, bool byCable) {
  // admit() comes first, so a device turned away for lack of a place is not remembered. Whichever
  // step fails has already ended the connection, which leaves only the publishing.
  if (admit(client) && remember(client, byCable)) {
    // Ends the request, so a later expirySweep() cannot refuse an admitted client.
    client->requestedAt.reset();
    activate(client);
    return;
  }
  publish();
}

bool NativeServer::admit(const ClientPtr& client) {
  if (auto code = deviceGate(client->deviceID)) {
    refuse(client, *code);
    return false;
  }
  std::vector<ClientPtr> others;
  for (auto& [key, other] : clients_) {
    // Older admitted connections of the same device, which the new one replaces.
    if (other != client && other->authorized && !other->closing && other->deviceID == client->deviceID) {
      others.push_back(other);
    }
  }
  // With an older connection of the same device the places are not checked, since the newcomer
  // takes over that one's.
  if (others.empty() && !admission_.mayAdmit(places(client.get()))) {
    // Every iPad place holds an admitted iPad; this one may try again later.
    nativeTrace("refused " + label(*client) + ": " + std::to_string(options_.maxOpenConnections) +
                " iPads already admitted");
    client->closing = true;
    client->cancel();
    return false;
  }
  // Without a notice they are cancelled at once. dismiss() also clears `authorized`, so remove()
  // does not report them as dropped.
  for (auto& other : others) dismiss(other, std::nullopt);
  return true;
}

bool NativeServer::remember(const ClientPtr& client, bool byCable) {
  if (!client->deviceID) return false;
  // Read before remember(), after which a new device would look known as well.
  bool known = registry_->record(*client->deviceID).has_value();
  auto record = registry_->remember(*client->deviceID, client->name.value_or(fallbackName(*client, std::nullopt)),
                                    client->model, client->display, client->system);
  if (record) {
    // Admission by cable rests on the id the device claims; a device that was
    // remembered before must not learn its stored credential that way, so it
    // gets a fresh one (the app keeps whatever code the host information carries).
    if (byCable && known) client->discloseCredential = registry_->renewCredential(*client->deviceID).has_value();
    return true;
  }
  // The registry's own reason, if it has one, goes to the device as a code; otherwise storing
  // failed and only the text is sent.
  if (auto code = registry_->gate(client->deviceID)) {
    refuse(client, *code);
  } else {
    dismiss(client, std::string(rememberFailedMessage));
  }
  return false;
}

void NativeServer::activate(const ClientPtr& client) {
  // Set before the sends below, since transmit() grants admitted clients their own limit of unsent
  // bytes.
  client->authorized = true;
  client->needsKey = true;
  client->unackedSince.reset();
  client->order = ++nextOrder_;
  // dismiss() clears `authorized` but leaves this, so remove() still knows that the device had
  // been connected.
  client->activated = true;
  nativeTraceUnfolded("activated " + label(*client) + " mode=" + std::string(toString(client->mode)));
  // Kept for network clients: places() passes the host to the admission rules as the one this
  // device was last admitted from.
  if (!client->usb && client->remoteHost && client->deviceID) rememberCredentialHost(*client->deviceID, *client->remoteHost);
  {
    std::lock_guard lock(snapshotLock_);
    lastWiFiDrop_.reset();
  }
  send(client, WireType::ready, {});
  sendHostInfo(client);
  touchRecent(client);
  publish();
  raiseKeyframeNeeded(screenKey(*client));
}

void NativeServer::rememberCredentialHost(const std::string& deviceID, const std::string& host) {
  credentialHosts_[deviceID] = host;
  // Only ids the registry remembers count, and it remembers a few.
  if (credentialHosts_.size() <= maxCredentialHosts) return;
  // Hosts of devices the registry has forgotten go first. If that is not enough, entries go in key
  // order; the one just added is spared in both passes.
  for (auto it = credentialHosts_.begin(); it != credentialHosts_.end();) {
    it = it->first != deviceID && !registry_->record(it->first) ? credentialHosts_.erase(it) : std::next(it);
  }
  while (credentialHosts_.size() > maxCredentialHosts) {
    credentialHosts_.erase(credentialHosts_.begin()->first == deviceID ? std::next(credentialHosts_.begin())
                                                                       : credentialHosts_.begin());
  }
}

// Carries the user's answer to the server queue. An answer whose request is gone, because it
// expired or the client left, has no effect.
void NativeServer::respond(const std::string& requestID, bool allow) {
  queue_->async([weak = weak_from_this(), requestID, allow] {
    auto self = weak.lock();
    if (!self) return;
    // Overdue requests go first, so a late "allow" cannot admit one of them.
    bool expired = self->expirySweep();
    ClientPtr found;
    for (auto& [key, client] : self->clients_) {
      if (client->pending() && !client->closing && client->requestID == requestID) found = client;
    }
    if (!found) {
      if (expired) self->publish();
      return;
    }
    if (allow) {
      self->admissionPath(found, false);
      return;
    }
    if (found->deviceID) {
      self->registry_->recordDecline(*found->deviceID, found->name.value_or(fallbackName(*found, std::nullopt)),
                                     currentDate());
    }
    self->refuse(found, RejectionCode::declined);
    self->publish();
  });
}

// ---------------------------------------------------------------------------
// Ending connections

void NativeServer::refuse(const ClientPtr& client, RejectionCode code) {
  // A client that is already closing gets no second refusal, so callers need not check.
  if (client->closing) return;
  if (code == RejectionCode::blocked || code == RejectionCode::full) {
    std::string name = client->name.value_or(fallbackName(*client, std::nullopt));
    // The window shows the latest refusal only.
    deliverOnMain("refused", [code, name](NativeServer& server) {
      if (server.onDeviceRefused) server.onDeviceRefused(code, name);
    });
  }
  nativeTrace("refusing " + label(*client) + ": " + std::string(toString(code)));
  // The code goes out before the text. dismiss() sets `closing` and sends the notice, whose
  // completion ends the connection.
  sendFarewell(client, WireType::rejection, payload(code));
  dismiss(client, message(code));
}

// Ends a connection, at once without a notice or after sending it. The client leaves clients_
// later, in remove(); until then `closing` keeps it out of the handshake and the places.
void NativeServer::dismiss(const ClientPtr& client, const std::optional<std::string>& notice) {
  if (client->closing) return;
  nativeTrace("dismiss " + label(*client) + ": " + notice.value_or("no message"));
  // Has to come before `authorized` is cleared, as it is the mark of a client that was in use.
  if (client->authorized) touchRecent(client);
  client->closing = true;
  client->authorized = false;
  client->requestedAt.reset();
  if (!notice) {
    client->cancel();
    return;
  }
  // A weak reference, so the grace timer does not keep the client alive. Both the timer and the
  // completion may call cancel(), so it has to bear being called twice.
  std::weak_ptr<Client> weak = client;
  auto cancel = [weak] {
    if (auto live = weak.lock()) live->cancel();
  };
  // The notice's completion ends the connection; a peer that stops reading
  // must not keep the connection (and its slot) open beyond a short grace.
  queue_->after(options_.dismissGrace, cancel);
  // A network send completes on the server queue, a USB one on the channel's
  // write queue, where closing the channel is safe as well.
  sendFarewell(client, WireType::error, Bytes(notice->begin(), notice->end()), cancel);
}

// Takes the client out once its connection has ended; a key that is not in the map is ignored, so
// a second call does no harm.
void NativeServer::remove(const Client* key) {
  auto found = clients_.find(key);
  if (found == clients_.end()) return;
  // Holds the client past the erase, since the rest still reads it.
  ClientPtr client = found->second;
  clients_.erase(found);
  auto flag = [](bool value) { return value ? std::string("true") : std::string("false"); };
  std::string closed = "closed " + label(*client) + " activated=" + flag(client->activated) +
                       " authorized=" + flag(client->authorized) + " closing=" + flag(client->closing);
  if (client->activated) {
    nativeTraceUnfolded(closed);
  } else {
    nativeTrace(closed);
  }
  if (client->activated && client->deviceID) {
    deliverOnMain("departed " + *client->deviceID, [id = *client->deviceID, dropped = client->authorized](NativeServer& server) {
      if (server.onDeviceDeparted) server.onDeviceDeparted(id, dropped);
    });
  }
  // Still authorized here means that dismiss() was not involved: the connection dropped by itself.
  // For a network client the time is noted.
  if (client->authorized) {
    touchRecent(client);
    if (!client->usb) {
      {
        std::lock_guard lock(snapshotLock_);
        lastWiFiDrop_ = now();
      }
      // Publishes again after the delay, as no other event need come along to refresh the
      // snapshot.
      queue_->after(options_.wifiDropRefresh, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->publish();
      });
    }
  }
  // A connection that never showed in the snapshots changes nothing there.
  publishIfChanged();
}

NativeServer::ConnectionRequest NativeServer::connectionRequest(const Client& client) const {
  ConnectionRequest request;
  request.id = client.requestID;
  request.name = client.name.value_or(fallbackName(client, std::nullopt));
  request.mode = client.mode;
  request.model = deviceModel(client).value_or("");
  request.system = client.system.value_or("");
  // A device without a record counts as one whose approval will be remembered; a known one follows
  // its autoReconnect setting.
  request.remembersApproval = true;
  if (client.deviceID) {
    if (auto record = registry_->record(*client.deviceID)) request.remembersApproval = record->autoReconnect;
  }
  return request;
}

}  // namespace mirava
