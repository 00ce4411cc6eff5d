#pragma once

#include <memory>
#include <string>

// The local host's name as the JDK's InetAddress.getLocalHost().getHostName()
// gives it, found on a plain native thread started early, so that the
// registration need not wait for the JDK's name service (its class
// initializers alone cost tens of millions of instructions, and the worker
// collects the name before it asks to connect while the main thread waits
// for the registration). The JDK's answer on Linux: the kernel's host name;
// "localhost" as it is; a name the system's resolver does not know gives an
// UnknownHostException, which the agent reports as the empty name.
//
// The answer holds only for the resolver it was found with: a JDK given its
// own hosts file (jdk.net.hosts.file) or told to prefer IPv4 resolves
// differently, so the caller passes what the JVM's properties say and gets
// no answer when they differ from those the lookup ran with. Nothing ever
// waits for the thread: an answer not ready when asked for is none, and the
// caller asks the JDK as it would without this lookup. The thread is
// detached (a resolver may hang on DNS for many seconds, and the process
// must be free to exit); what it writes is shared, so it may outlive this
// object.
class HostNameLookup {
 public:
  // What the JVM's properties ask of its resolver.
  struct Resolver {
    bool ownHostsFile = false;  // jdk.net.hosts.file is set
    bool preferIPv4 = false;    // java.net.preferIPv4Stack is "true"
    bool operator==(const Resolver& other) const {
      return ownHostsFile == other.ownHostsFile && preferIPv4 == other.preferIPv4;
    }
  };

  // The operating system's calls: replaced in tests.
  class System {
   public:
    virtual ~System() = default;
    // The kernel's host name; false when it cannot be read.
    virtual bool hostName(std::string& out) = 0;
    // Whether the resolver knows the name (IPv4 addresses only, or any).
    virtual bool resolves(const std::string& name, bool ipv4Only) = 0;
  };
  static std::unique_ptr<System> realSystem();

  // The rules: false when they cannot decide (the host name unreadable), and
  // the caller asks the JDK.
  static bool lookUp(System& system, bool preferIPv4, std::string& out);

  HostNameLookup();
  ~HostNameLookup();
  HostNameLookup(const HostNameLookup&) = delete;
  HostNameLookup& operator=(const HostNameLookup&) = delete;

  // Starts the lookup once on its own thread, for the resolver described;
  // none starts when the JVM has its own hosts file (the system's resolver
  // is not the one the JDK uses then). `system` defaults to the real one.
  void start(const Resolver& resolver, std::unique_ptr<System> system = nullptr);
  // The name when the lookup has finished, decided, and ran for `resolver`.
  bool answer(const Resolver& resolver, std::string& out) const;
  // Whether a lookup ran to its end (decided or not).
  bool finished() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};
