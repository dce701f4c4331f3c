// A private network namespace for tests that need a caller from "another machine".
//
// The namespace gets a veth pair (both ends inside) with an address of its own; a client that
// connects to that address from inside the namespace is seen by the server as a non-loopback peer,
// and no packet ever leaves the namespace. Creating one needs root and iproute2; `available()` is
// false otherwise and the test should skip.
//
// Threads enter the namespace with `runInside`: sockets they create (listening or
// connecting) belong to it, and threads that serve accepted sockets need not be inside.
//
// Network namespaces are Linux's own: elsewhere (Windows) `available()` is always false.
#pragma once

#ifdef __linux__
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace vantorell::hushwarden::test {

#ifdef __linux__
class NetNamespace {
  public:
    // `octet` picks the address 10.213.<octet>.1 so parallel test programs do not clash.
    explicit NetNamespace(int octet)
        : name_("hwtest" + std::to_string(::getpid())),
          address_("10.213." + std::to_string(octet) + ".1") {
        if (::geteuid() != 0) return;
        const std::string in = "ip netns exec " + name_ + " ";
        ok_ = run("ip netns add " + name_) && run(in + "ip link set lo up") &&
              run(in + "ip link add hwv0 type veth peer name hwv1") &&
              run(in + "ip addr add " + address_ + "/24 dev hwv0") &&
              run(in + "ip link set hwv0 up") && run(in + "ip link set hwv1 up");
    }
    ~NetNamespace() { run("ip netns del " + name_ + " 2>/dev/null"); }
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    bool available() const { return ok_; }
    // The namespace's own non-loopback address.
    const std::string& address() const { return address_; }
    // Adds 10.213.<octet>.<host> beside the first address (a second "machine" whose clients
    // bind to it) and returns it; empty when that fails.
    std::string addAddress(int host) const {
        const std::string extra =
            address_.substr(0, address_.rfind('.') + 1) + std::to_string(host);
        return run("ip netns exec " + name_ + " ip addr add " + extra + "/24 dev hwv0") ? extra
                                                                                        : "";
    }

    // Runs `body` on a fresh thread that has joined the namespace, and waits for it.
    // Exceptions from `body` are rethrown here.
    void runInside(const std::function<void()>& body) const {
        std::exception_ptr failure;
        std::thread worker([&] {
            try {
                const std::string path = "/var/run/netns/" + name_;
                const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) throw std::runtime_error("cannot open " + path);
                const int rc = ::setns(fd, CLONE_NEWNET);
                ::close(fd);
                if (rc != 0) throw std::runtime_error("setns failed");
                body();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        worker.join();
        if (failure) std::rethrow_exception(failure);
    }

  private:
    static bool run(const std::string& command) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }

    std::string name_;
    std::string address_;
    bool ok_ = false;
};
#else
class NetNamespace {
  public:
    explicit NetNamespace(int) {}
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    bool available() const { return false; }
    const std::string& address() const { return address_; }
    std::string addAddress(int) const { return {}; }
    void runInside(const std::function<void()>&) const {
        throw std::logic_error("network namespaces are Linux only");
    }

  private:
    std::string address_;
};
#endif

}  // namespace vantorell::hushwarden::test
