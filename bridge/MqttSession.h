// One MQTT 3.1.1 client session with a broker (libmosquitto), kept up through
// the broker's absences.
//
// Threads: the session has one network thread of its own, from Start() to
// Stop(). It connects, reads and writes the socket, and after a lost or
// refused connection waits 1 s, then 2, 4... up to 30 s between attempts (back
// to 1 s once a connection has been accepted). Every handler runs on that
// thread: it must return quickly, must not block, and must not call Stop().
// Publish() may be called from any thread (libmosquitto locks its own state).
//
// Lifetime: Stop() (and the destructor) sends a DISCONNECT when connected (the
// broker then drops the Will), ends the thread and joins it; no handler runs
// after Stop() has returned. Stop() must not be called from a handler.
//
// Failures: the constructor fails with std::runtime_error (French message)
// when libmosquitto refuses the settings (TLS files it cannot load). A broker
// that refuses the credentials, or a TLS peer whose certificate is not
// trusted, is reported once through Refused, and the thread then stops trying:
// waiting would not make the settings right. Any other failure is a lost
// connection, reported through Disconnected, and retried.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace Varendal::Rfid::Bridge {

struct MqttSettings {
    std::string Host;
    int Port = 1883;
    bool Tls = false;
    std::string CaFile;  // empty with Tls: the system's certificates
    std::string CertFile;
    std::string KeyFile;
    std::string Username;
    std::optional<std::string> Password;
    std::string ClientId;
    int KeepAliveSeconds = 30;
    // The Last Will, retained, published by the broker if the session ends without DISCONNECT.
    std::string WillTopic;
    std::string WillPayload;
    int WillQos = 1;
    // Subscribed again after every accepted connection.
    std::vector<std::string> Subscriptions;
    int SubscriptionQos = 1;
    bool Verbose = false;  // libmosquitto's own log lines on standard error
};

struct MqttHandlers {
    std::function<void()> Connected;  // accepted; subscriptions sent
    std::function<void(const std::string& reason)> Disconnected;
    std::function<void(const std::string& reason)> Refused;  // final, see above
    std::function<void(const std::string& topic, std::string payload)> Message;
    // A message handed to the broker: acknowledged (QoS 1) or written (QoS 0).
    std::function<void(int messageId)> Published;
};

class MqttSession {
  public:
    static constexpr std::chrono::seconds FirstRetryDelay{1};
    static constexpr std::chrono::seconds LongestRetryDelay{30};

    MqttSession(MqttSettings settings, MqttHandlers handlers);
    ~MqttSession();
    MqttSession(const MqttSession&) = delete;
    MqttSession& operator=(const MqttSession&) = delete;

    void Start();
    void Stop();

    // The message id, or none when libmosquitto refused the message (QoS 0
    // while not connected, payload too large...). A QoS 1 message accepted
    // while the connection is down is sent once it is back.
    std::optional<int> Publish(const std::string& topic, const std::string& payload, int qos,
                               bool retain);

  private:
    static void OnConnect(mosquitto* mosq, void* self, int rc);
    static void OnDisconnect(mosquitto* mosq, void* self, int rc);
    static void OnPublish(mosquitto* mosq, void* self, int mid);
    static void OnMessage(mosquitto* mosq, void* self, const mosquitto_message* message);
    static void OnLog(mosquitto* mosq, void* self, int level, const char* text);

    void Configure();
    void Loop();
    // Runs the connection until it ends; false once stopping or refused.
    bool Serve(bool first);
    void LoseConnection(const std::string& reason);
    bool WaitBeforeRetry(std::chrono::seconds delay);
    void SendDisconnect();
    bool Stopping();

    const MqttSettings _settings;
    const MqttHandlers _handlers;
    mosquitto* _mosq = nullptr;

    std::mutex _lock;
    std::condition_variable _wake;
    bool _stopping = false;  // under _lock: Stop() has begun; the thread ends at its next check

    // Touched on the network thread only.
    bool _accepted = false;  // the current connection's CONNACK accepted it
    bool _refused = false;
    bool _reportedLoss = false;  // Disconnected already said for this outage
    std::string _lastError;      // libmosquitto's last error log line (TLS failures)

    std::thread _thread;
};

}  // namespace Varendal::Rfid::Bridge
