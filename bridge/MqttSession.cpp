#include "bridge/MqttSession.h"

#include <mosquitto.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace Varendal::Rfid::Bridge {

namespace {

constexpr int LoopTimeoutMs = 100;

void InitialiseLibrary() {
    static const int done = [] { return mosquitto_lib_init(); }();
    (void)done;
}

// libmosquitto's text; for MOSQ_ERR_ERRNO it is the text of errno.
std::string ErrorText(int rc) {
    return mosquitto_strerror(rc);
}

bool IsCredentialRefusal(int rc) {
    return rc == 4 || rc == 5;  // bad user name or password; not authorised
}

}  // namespace

MqttSession::MqttSession(MqttSettings settings, MqttHandlers handlers)
    : _settings(std::move(settings)), _handlers(std::move(handlers)) {
    InitialiseLibrary();
    _mosq = mosquitto_new(_settings.ClientId.c_str(), true, this);
    if (_mosq == nullptr) {
        throw std::runtime_error("Impossible de créer le client MQTT (mémoire).");
    }
    try {
        Configure();
    } catch (...) {
        mosquitto_destroy(_mosq);
        throw;
    }
}

MqttSession::~MqttSession() {
    Stop();
    mosquitto_destroy(_mosq);
}

void MqttSession::Configure() {
    mosquitto_threaded_set(_mosq, true);
    mosquitto_int_option(_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(_mosq, &MqttSession::OnConnect);
    mosquitto_disconnect_callback_set(_mosq, &MqttSession::OnDisconnect);
    mosquitto_publish_callback_set(_mosq, &MqttSession::OnPublish);
    mosquitto_message_callback_set(_mosq, &MqttSession::OnMessage);
    mosquitto_log_callback_set(_mosq, &MqttSession::OnLog);
    if (!_settings.Username.empty()) {
        const char* password = _settings.Password ? _settings.Password->c_str() : nullptr;
        if (mosquitto_username_pw_set(_mosq, _settings.Username.c_str(), password) !=
            MOSQ_ERR_SUCCESS) {
            throw std::runtime_error(
                "Nom d'utilisateur ou mot de passe refusé par le client MQTT.");
        }
    }
    if (!_settings.WillTopic.empty()) {
        int rc = mosquitto_will_set(_mosq, _settings.WillTopic.c_str(),
                                    static_cast<int>(_settings.WillPayload.size()),
                                    _settings.WillPayload.data(), _settings.WillQos, true);
        if (rc != MOSQ_ERR_SUCCESS) {
            throw std::runtime_error(fmt::format("Dernière volonté refusée : {}.", ErrorText(rc)));
        }
    }
    if (_settings.Tls) {
        const char* caFile = _settings.CaFile.empty() ? nullptr : _settings.CaFile.c_str();
        const char* caPath = caFile ? nullptr : "/etc/ssl/certs";
        const char* cert = _settings.CertFile.empty() ? nullptr : _settings.CertFile.c_str();
        const char* key = _settings.KeyFile.empty() ? nullptr : _settings.KeyFile.c_str();
        int rc = mosquitto_tls_set(_mosq, caFile, caPath, cert, key, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            throw std::runtime_error(fmt::format(
                "TLS : impossible de charger les certificats ou la clé ({}).", ErrorText(rc)));
        }
        mosquitto_tls_opts_set(_mosq, 1, "tlsv1.2", nullptr);  // the peer is verified
    }
}

void MqttSession::Start() {
    std::lock_guard guard(_lock);
    if (!_thread.joinable() && !_stopping) {
        _thread = std::thread([this] { Loop(); });
    }
}

void MqttSession::Stop() {
    {
        std::lock_guard guard(_lock);
        _stopping = true;
    }
    _wake.notify_all();
    if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) {
        _thread.join();
    }
}

bool MqttSession::Stopping() {
    std::lock_guard guard(_lock);
    return _stopping;
}

std::optional<int> MqttSession::Publish(const std::string& topic, const std::string& payload,
                                        int qos, bool retain) {
    int mid = 0;
    int rc = mosquitto_publish(_mosq, &mid, topic.c_str(), static_cast<int>(payload.size()),
                               payload.data(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        return std::nullopt;
    }
    return mid;
}

void MqttSession::Loop() {
    auto delay = std::chrono::seconds(FirstRetryDelay);
    bool first = true;
    while (Serve(first)) {
        first = false;
        if (_accepted) {
            delay = FirstRetryDelay;  // the broker was there: the next outage starts afresh
        }
        _accepted = false;
        if (!WaitBeforeRetry(delay)) {
            break;
        }
        delay = std::min(delay * 2, std::chrono::seconds(LongestRetryDelay));
    }
}

bool MqttSession::Serve(bool first) {
    _lastError.clear();
    int rc = first ? mosquitto_connect(_mosq, _settings.Host.c_str(), _settings.Port,
                                       _settings.KeepAliveSeconds)
                   : mosquitto_reconnect(_mosq);
    if (rc != MOSQ_ERR_SUCCESS) {
        LoseConnection(fmt::format("connexion impossible à {}:{} : {}", _settings.Host,
                                   _settings.Port, ErrorText(rc)));
        return !Stopping();
    }
    while ((rc = mosquitto_loop(_mosq, LoopTimeoutMs, 1)) == MOSQ_ERR_SUCCESS) {
        if (Stopping()) {
            SendDisconnect();
            return false;
        }
    }
    if (_refused || Stopping()) {
        return false;
    }
    if (rc == MOSQ_ERR_TLS && !_accepted) {
        _refused = true;
        if (_handlers.Refused) {
            _handlers.Refused(fmt::format(
                "TLS : le courtier {}:{} n'a pas pu être authentifié ({}).", _settings.Host,
                _settings.Port, _lastError.empty() ? ErrorText(rc) : _lastError));
        }
        return false;
    }
    LoseConnection(fmt::format("connexion perdue avec {}:{} : {}", _settings.Host, _settings.Port,
                               ErrorText(rc)));
    return true;
}

void MqttSession::LoseConnection(const std::string& reason) {
    if (!_reportedLoss) {
        _reportedLoss = true;
        if (_handlers.Disconnected) {
            _handlers.Disconnected(reason);
        }
    }
}

bool MqttSession::WaitBeforeRetry(std::chrono::seconds delay) {
    std::unique_lock guard(_lock);
    return !_wake.wait_for(guard, delay, [this] { return _stopping; });
}

void MqttSession::SendDisconnect() {
    mosquitto_disconnect(_mosq);
    // The DISCONNECT is written by the loop; it ends the connection.
    for (int i = 0; i < 20 && mosquitto_loop(_mosq, LoopTimeoutMs, 1) == MOSQ_ERR_SUCCESS; ++i) {
    }
}

void MqttSession::OnConnect(mosquitto* mosq, void* self, int rc) {
    auto& session = *static_cast<MqttSession*>(self);
    if (rc != 0) {
        if (IsCredentialRefusal(rc)) {
            session._refused = true;
            mosquitto_disconnect(mosq);
            if (session._handlers.Refused) {
                session._handlers.Refused(fmt::format(
                    "le courtier {}:{} refuse l'identification ({}) : vérifiez --username et le "
                    "mot de passe.",
                    session._settings.Host, session._settings.Port, mosquitto_connack_string(rc)));
            }
        }
        return;  // other refusals: retried like a lost connection
    }
    session._accepted = true;
    session._reportedLoss = false;
    for (const std::string& topic : session._settings.Subscriptions) {
        mosquitto_subscribe(mosq, nullptr, topic.c_str(), session._settings.SubscriptionQos);
    }
    if (session._handlers.Connected) {
        session._handlers.Connected();
    }
}

void MqttSession::OnDisconnect(mosquitto* /*mosq*/, void* /*self*/, int /*rc*/) {
    // Serve() sees the loop end and reports the loss with its reason.
}

void MqttSession::OnPublish(mosquitto* /*mosq*/, void* self, int mid) {
    auto& session = *static_cast<MqttSession*>(self);
    if (session._handlers.Published) {
        session._handlers.Published(mid);
    }
}

void MqttSession::OnMessage(mosquitto* /*mosq*/, void* self, const mosquitto_message* message) {
    auto& session = *static_cast<MqttSession*>(self);
    if (session._handlers.Message && message->topic != nullptr) {
        std::string payload(static_cast<const char*>(message->payload),
                            static_cast<std::size_t>(std::max(message->payloadlen, 0)));
        session._handlers.Message(message->topic, std::move(payload));
    }
}

void MqttSession::OnLog(mosquitto* /*mosq*/, void* self, int level, const char* text) {
    auto& session = *static_cast<MqttSession*>(self);
    if ((level & MOSQ_LOG_ERR) != 0) {
        session._lastError = text;
    }
    if (session._settings.Verbose) {
        std::fprintf(stderr, "tagprobe-bridge: mqtt: %s\n", text);
    }
}

}  // namespace Varendal::Rfid::Bridge
