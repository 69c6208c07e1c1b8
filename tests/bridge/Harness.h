// The real parts around a bridge under test: a temporary directory, a
// mosquitto broker started on a free port (plain, with a password file, with
// TLS certificates made here with openssl), an MQTT client that records what
// it receives, and the built tagprobe-bridge as a child process. Every wait
// has a generous deadline and ends as soon as its condition holds.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tests/support/SpawnVectors.h"

#include <nlohmann/json.hpp>

extern char** environ;

namespace Varendal::Rfid::Bridge::Testing {

// An upper limit, not a delay: waits return as soon as their condition holds, so a longer value
// costs time only when something fails.
constexpr auto Deadline = std::chrono::seconds(30);

// A file that does not exist reads as an empty string, so a log can be polled before its process
// has written anything.
inline std::string ReadText(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before a process that reads it is started.
    std::ofstream(path) << text;
}

// Owns the directory and deletes it with its contents. Copying is disabled because a copy's
// destructor would remove the directory under the other object.
class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "bridge-test-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs the string's writable buffer. Afterwards
        // `pattern` holds the real name.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        _path = pattern;
    }
    ~TempDir() {
        // The overload with an error code does not throw for a file that cannot be removed, which
        // matters in a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return _path; }

  private:
    std::filesystem::path _path;
};

// A child process; its standard output and error go to one file.
class Process {
  public:
    Process(std::vector<std::string> arguments, const std::filesystem::path& output,
            std::vector<std::string> environment = {}) {
        // O_TRUNC gives each process an empty log, even on a path used before. O_CLOEXEC closes
        // this descriptor in the child, while the copies made by dup2 below do not inherit the
        // flag and stay open.
        int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, devNull, STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
        // Both streams share one open file and so one position: they follow each other in the log
        // instead of overwriting each other.
        posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
        std::vector<char*> argv = Tests::NullTerminated(arguments);
        std::vector<std::string> variables = Tests::EnvironmentWith(environment);
        std::vector<char*> envp = Tests::NullTerminated(variables);
        // Searches PATH, so "mosquitto" needs no directory. The error is returned rather than left
        // in errno, and is passed on as such below.
        int failed = ::posix_spawnp(&_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out);
        ::close(devNull);
        // Checked after the descriptors are closed, because the destructor does not run for an
        // object whose constructor throws.
        if (failed != 0) {
            throw std::system_error(failed, std::generic_category(), "posix_spawn " + arguments[0]);
        }
        // A pidfd becomes readable when the process ends. This lets Wait use poll with a time
        // limit, which waitpid does not offer.
        _pidFd = static_cast<int>(::syscall(SYS_pidfd_open, _pid, 0));
    }
    ~Process() {
        // Once Wait has collected the process, `_pid` is -1 and nothing is killed: the system may
        // have given the old number to another process. Otherwise the child is killed and
        // collected, so that none outlives the test.
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
        if (_pidFd >= 0) {
            ::close(_pidFd);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void Signal(int signal) const {
        // The guard matters after Wait: kill with -1 would signal every process the user is
        // allowed to signal.
        if (_pid > 0) {
            ::kill(_pid, signal);
        }
    }
    // True until Wait has collected the process, even if it has already ended.
    bool Running() const { return _pid > 0; }

    // The exit status (128 + signal when killed), or none past the deadline.
    std::optional<int> Wait(std::chrono::milliseconds within = Deadline) {
        // A second Wait returns the remembered status. After a timeout the process is untouched
        // and can be waited for again.
        if (_pid <= 0) {
            return _status;
        }
        pollfd exited{_pidFd, POLLIN, 0};
        if (::poll(&exited, 1, static_cast<int>(within.count())) != 1) {
            return std::nullopt;
        }
        int status = 0;
        ::waitpid(_pid, &status, 0);
        _pid = -1;
        // An exit code is returned as it is. A process ended by SIGKILL, signal 9, gives 137.
        _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return _status;
    }

  private:
    pid_t _pid = -1;
    int _pidFd = -1;
    std::optional<int> _status;
};

// Waits until `done()` holds, checking each time the file at `path` grows or 50 ms pass.
inline bool WaitForFile(const std::filesystem::path& path,
                        const std::function<bool(const std::string&)>& done,
                        std::chrono::milliseconds within = Deadline) {
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
        // The whole text is passed each time, so `done` may look for something that was written in
        // several pieces.
        if (done(ReadText(path))) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        ::poll(nullptr, 0, 20);  // the file gives no event to wait on
    }
}

// The port in the zeroed address is 0, which asks the kernel to choose a free one. getsockname
// then writes the chosen number back into `address`, in network byte order.
inline int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The result is the wait status from std::system, not a plain exit code, so callers only compare
// it with 0.
inline int Shell(const std::string& command) {
    return std::system(command.c_str());
}

// The paths stay empty for a broker without TLS, and Broker::Url() relies on that to choose its
// scheme.
struct Certificates {
    std::filesystem::path Ca, ServerCert, ServerKey, OtherCa;
};

// A CA, a server certificate for 127.0.0.1 signed by it, and another CA that signed nothing.
inline Certificates MakeCertificates(const std::filesystem::path& dir) {
    const std::string d = dir.string();
    // `-nodes` leaves the keys without a passphrase, since nobody is there to type one when
    // mosquitto loads its key.
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    std::string script =
        "set -e; cd '" + d + "'; " + "openssl req -x509" + key +
        "-keyout ca.key -out ca.crt -days 2 -subj /CN=TestCA; " + "openssl req -x509" + key +
        "-keyout other.key -out other.crt -days 2 -subj /CN=OtherCA; " + "openssl req" + key +
        "-keyout server.key -out server.csr -subj /CN=127.0.0.1; " +
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext; " +
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
        "-out server.crt -days 2 -extfile san.ext; chmod 644 *";
    // The script stands in double quotes for the outer shell, so it may use single quotes inside
    // but no double quotes of its own.
    if (Shell("bash -c \"" + script + "\" > '" + d + "/openssl.log' 2>&1") != 0) {
        throw std::runtime_error("openssl failed: " + ReadText(dir / "openssl.log"));
    }
    return {dir / "ca.crt", dir / "server.crt", dir / "server.key", dir / "other.crt"};
}

enum class BrokerKind { Plain, Password, Tls };

// mosquitto on a free loopback port, its files in `dir`; persistence on.
class Broker {
  public:
    static constexpr const char* User = "bridge";
    static constexpr const char* Password = "s3cret-Pa55";

    // The port is chosen once, here, and written into the configuration. Later starts reuse both,
    // so clients can reconnect to the same address.
    Broker(const std::filesystem::path& dir, BrokerKind kind) : _dir(dir), _port(FreePort()) {
        std::string config = "listener " + std::to_string(_port) + " 127.0.0.1\n";
        // Sessions and retained messages are saved in the test's directory, which lets them
        // outlive a Stop and Start.
        config += "persistence true\npersistence_location " + dir.string() + "/\n";
        // Start recognises a ready broker by a line in this output, so the log has to keep going
        // to stderr.
        config +=
            "log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\nlog_type "
            "information\n";
        // When started by root, mosquitto switches to another account, which could not use the
        // private temporary directory. Naming the current user keeps access to it.
        if (passwd* me = ::getpwuid(::getuid())) {
            config += std::string("user ") + me->pw_name + "\n";
        }
        if (kind == BrokerKind::Password) {
            const auto file = dir / "passwd";
            // `-b` takes the password from the command line instead of asking for it, and `-c`
            // creates the file.
            if (Shell("mosquitto_passwd -b -c '" + file.string() + "' " + User + " " + Password +
                      " > /dev/null 2>&1") != 0) {
                throw std::runtime_error("mosquitto_passwd failed");
            }
            config += "allow_anonymous false\npassword_file " + file.string() + "\n";
        } else {
            config += "allow_anonymous true\n";
        }
        if (kind == BrokerKind::Tls) {
            _certificates = MakeCertificates(dir);
            config += "cafile " + _certificates.Ca.string() + "\ncertfile " +
                      _certificates.ServerCert.string() + "\nkeyfile " +
                      _certificates.ServerKey.string() + "\n";
        }
        WriteText(dir / "mosquitto.conf", config);
        // Comes after the configuration is written. A constructed Broker is therefore already
        // listening.
        Start();
    }

    int Port() const { return _port; }
    std::string Url() const {
        return (_certificates.Ca.empty() ? "mqtt://127.0.0.1:" : "mqtts://127.0.0.1:") +
               std::to_string(_port);
    }
    const Certificates& Tls() const { return _certificates; }

    // Starts it (again, on the same port with the same saved sessions) and waits
    // until it listens.
    void Start() {
        // A fresh log for each start, mosquitto-1.log, then mosquitto-2.log: the " running" of an
        // earlier start cannot end the wait below, and the earlier logs remain for TearDown to
        // print.
        const auto log = _dir / ("mosquitto-" + std::to_string(++_starts) + ".log");
        // The new broker is started before the old Process object is released, so Stop must have
        // been called first or the port would still be taken.
        _process = std::make_unique<Process>(
            std::vector<std::string>{"mosquitto", "-c", (_dir / "mosquitto.conf").string()}, log);
        if (!WaitForFile(log, [](const std::string& text) {
                return text.find(" running") != std::string::npos;
            })) {
            throw std::runtime_error("mosquitto did not start: " + ReadText(log));
        }
    }
    // Stops it cleanly (it saves its sessions) and waits for its end.
    void Stop() {
        _process->Signal(SIGTERM);
        // Returns after the process has ended, when the saved sessions are on disk and the port
        // can be used by the next Start.
        _process->Wait();
    }

  private:
    std::filesystem::path _dir;
    int _port;
    int _starts = 0;
    Certificates _certificates;
    std::unique_ptr<Process> _process;
};

struct Message {
    std::string Topic;
    std::string Payload;
    bool Retained = false;
    // With exceptions turned off, a payload that is not JSON gives a discarded value. Each call
    // parses the text again.
    nlohmann::json Json() const { return nlohmann::json::parse(Payload, nullptr, false); }
};

// An MQTT client of the test: subscribes to `PREFIX/#`, records every message,
// and publishes commands. Its network thread (libmosquitto's) runs from
// construction to destruction, which stops and joins it.
class Client {
  public:
    struct Settings {
        int Port = 0;
        std::string Id;            // empty: a fresh one
        bool CleanSession = true;  // false: the broker keeps what comes while we are away
        std::string Username, Password, CaFile;
        std::string Topic = "tagprobe/#";
    };

    explicit Client(Settings settings) : _settings(std::move(settings)) {
        // A static local is initialised once per process, so the library is set up by the first
        // client and not again by later ones.
        static const int initialised = mosquitto_lib_init();
        (void)initialised;
        if (_settings.Id.empty()) {
            // Process id plus counter, for example test-4711-1 and then test-4711-2. Ids must
            // differ, because a broker disconnects a client when another connects with the same
            // id.
            _settings.Id = "test-" + std::to_string(::getpid()) + "-" + std::to_string(++Counter());
        }
        // `this` is handed to the callbacks, so the object must keep its address. The deleted copy
        // operations, which also rule out moving, ensure that.
        _mosq = mosquitto_new(_settings.Id.c_str(), _settings.CleanSession, this);
        mosquitto_int_option(_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        if (!_settings.Username.empty()) {
            mosquitto_username_pw_set(_mosq, _settings.Username.c_str(),
                                      _settings.Password.c_str());
        }
        if (!_settings.CaFile.empty()) {
            mosquitto_tls_set(_mosq, _settings.CaFile.c_str(), nullptr, nullptr, nullptr, nullptr);
        }
        // One second between attempts, without growing, so that the client is soon back after a
        // broker restart.
        mosquitto_reconnect_delay_set(_mosq, 1, 1, false);
        mosquitto_connect_callback_set(_mosq, [](mosquitto* m, void* self, int rc) {
            auto& client = *static_cast<Client*>(self);
            if (rc == 0) {
                // Subscribing in the connect callback repeats it after every reconnection. Each
                // acknowledgement raises `_subscriptions`, which is what RestartBroker waits for.
                mosquitto_subscribe(m, nullptr, client._settings.Topic.c_str(), 1);
            }
        });
        mosquitto_subscribe_callback_set(_mosq, [](mosquitto*, void* self, int, int, const int*) {
            auto& client = *static_cast<Client*>(self);
            std::lock_guard guard(client._lock);
            ++client._subscriptions;
            client._changed.notify_all();
        });
        mosquitto_message_callback_set(
            _mosq, [](mosquitto*, void* self, const mosquitto_message* m) {
                auto& client = *static_cast<Client*>(self);
                std::string payload;
                if (m->payloadlen > 0) {
                    // The message belongs to libmosquitto and is valid only during the callback,
                    // so topic and payload are copied.
                    payload.assign(static_cast<const char*>(m->payload),
                                   static_cast<std::size_t>(m->payloadlen));
                }
                std::lock_guard guard(client._lock);
                client._messages.push_back(Message{m->topic, std::move(payload), m->retain});
                client._changed.notify_all();
            });
        // This only stores the address; the network thread started next makes the connection. The
        // callbacks are set before it, so none can be missed.
        mosquitto_connect_async(_mosq, "127.0.0.1", _settings.Port, 30);
        mosquitto_loop_start(_mosq);
        // Waits for the subscription, not just the connection: a message published before it would
        // not reach this client. A refused login never subscribes and ends here in the exception.
        if (!WaitSubscribed(1)) {
            throw std::runtime_error("the test client could not subscribe");
        }
    }
    ~Client() {
        // The order is fixed: disconnecting lets the network loop finish, loop_stop then joins its
        // thread, and only then may the handle be freed. The mutex and the messages are destroyed
        // after this body, when no callback can use them any more.
        mosquitto_disconnect(_mosq);
        mosquitto_loop_stop(_mosq, false);
        mosquitto_destroy(_mosq);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool WaitSubscribed(int count) {
        std::unique_lock guard(_lock);
        return _changed.wait_for(guard, Deadline, [&] { return _subscriptions >= count; });
    }

    void Publish(const std::string& topic, const std::string& payload) {
        // Only queues the message for the network thread, with QoS 1 and not retained. The return
        // says nothing about its delivery.
        mosquitto_publish(_mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, false);
    }

    std::vector<Message> Messages() const {
        std::lock_guard guard(_lock);
        // A copy, because the network thread may append to the vector and move its elements at any
        // time.
        return _messages;
    }

    // The first message (from `from` on) for which `match` holds, or none past the deadline.
    std::optional<Message> WaitFor(const std::function<bool(const Message&)>& match,
                                   std::size_t from = 0,
                                   std::chrono::milliseconds within = Deadline) {
        std::unique_lock guard(_lock);
        std::optional<Message> found;
        // The predicate runs once before any waiting, so messages already recorded count. It runs
        // with `_lock` held, and each wake-up searches again from `from`.
        _changed.wait_for(guard, within, [&] {
            for (std::size_t i = from; i < _messages.size(); ++i) {
                if (match(_messages[i])) {
                    found = _messages[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Waits until `done(messages)` holds.
    bool WaitUntil(const std::function<bool(const std::vector<Message>&)>& done,
                   std::chrono::milliseconds within = Deadline) {
        std::unique_lock guard(_lock);
        // `done` also runs under the lock and sees the live vector, so it must neither keep the
        // reference nor call a method that locks.
        return _changed.wait_for(guard, within, [&] { return done(_messages); });
    }

    std::size_t Count() const {
        std::lock_guard guard(_lock);
        // Also the index of the next message, so a count taken now serves later as the `from` of
        // WaitFor.
        return _messages.size();
    }

  private:
    static int& Counter() {
        static int counter = 0;
        return counter;
    }

    Settings _settings;
    mosquitto* _mosq = nullptr;
    // Guards `_messages` and `_subscriptions`, which the network thread writes and the test reads.
    // Mutable so that const methods can lock it.
    mutable std::mutex _lock;
    std::condition_variable _changed;
    std::vector<Message> _messages;
    int _subscriptions = 0;
};

}  // namespace Varendal::Rfid::Bridge::Testing
