/*
 * Starts a child process whose input and merged output and error streams are pipes held by the
 * object. The constructor forks and executes the command, after which callers check started(),
 * send text with write() and wait for expected output. Both waiting methods go through one loop
 * that appends what it reads to a single growing buffer and searches that buffer, so text that
 * arrived earlier still counts.
 */
#pragma once

// Runs the openssl command (s_server or s_client) as a real TLS peer, with its standard input and
// output on pipes. Every read is bounded; the process is killed and reaped when the object goes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

class OpensslProcess {
public:
    // True when an openssl command is on PATH.
    static bool available() {
        const char* path = std::getenv("PATH");
        std::string dirs = path ? path : "/usr/bin:/bin";
        size_t start = 0;
        // The <= lets the last entry be tried. With "/a:/b" the entries end at 2 and 5; start then
        // becomes 6, past the size of 5, and the loop ends.
        while (start <= dirs.size()) {
            const size_t end = std::min(dirs.find(':', start), dirs.size());
            const std::string candidate = dirs.substr(start, end - start) + "/openssl";
            if (::access(candidate.c_str(), X_OK) == 0)
                return true;
            start = end + 1;
        }
        return false;
    }

    explicit OpensslProcess(const std::vector<std::string>& args) {
        int in[2], out[2];
        // O_CLOEXEC closes the child's copies of the four pipe ends at exec, while the dup2 copies
        // stay open. Otherwise the child would hold the write end of its own input and not see it
        // end.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            std::vector<char*> argv;
            static char openssl[] = "openssl";
            argv.push_back(openssl);
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp("openssl", argv.data());
            // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied
            // from the parent, which exit would run and flush a second time.
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The child's ends are closed in the parent by now, so reading m_stdout reports the end
        // once the child is gone.
        m_stdin = in[1];
        m_stdout = out[0];
    }
    // Closes the input, asks with SIGTERM and polls for up to 200 times 10 ms, about 2 s, before
    // SIGKILL. If the loop has already reaped the child, the next waitpid returns -1 and not 0, so
    // no signal goes to a process number that may be in use again.
    ~OpensslProcess() {
        if (m_stdin != -1)
            ::close(m_stdin);
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status;
            for (int i = 0; i < 200 && waitpid(m_pid, &status, WNOHANG) == 0; ++i)
                usleep(10000);
            if (waitpid(m_pid, &status, WNOHANG) == 0) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
            }
        }
        if (m_stdout != -1)
            ::close(m_stdout);
    }
    OpensslProcess(const OpensslProcess&) = delete;
    OpensslProcess& operator=(const OpensslProcess&) = delete;

    // Tells only that fork succeeded. A failed exec shows up later, as waits that return false
    // when the output ends.
    bool started() const { return m_pid > 0; }

    bool write(const std::string& text) {
        return ::write(m_stdin, text.data(), text.size()) == ssize_t(text.size());
    }

    // Reads output until it contains needle or timeout_ms passes; true when found. All output
    // read so far stays in output().
    bool wait_for(const std::string& needle, int timeout_ms = 10000) {
        return wait_until([&] { return m_output.find(needle) != std::string::npos; }, timeout_ms);
    }

    // The port of s_server's "ACCEPT 127.0.0.1:<port>" line; 0 when it does not come.
    int accept_port() {
        const std::string prefix = "ACCEPT 127.0.0.1:";
        const bool found = wait_until([&] {
            const size_t at = m_output.find(prefix);
            // Waits for the line's end as well, since a read may stop inside the number: 43 could
            // be the start of 43210.
            return at != std::string::npos && m_output.find('\n', at) != std::string::npos;
        });
        return found ? std::atoi(m_output.c_str() + m_output.find(prefix) + prefix.size()) : 0;
    }

    const std::string& output() const { return m_output; }

private:
    template <typename Pred>
    bool wait_until(Pred done, int timeout_ms = 10000) {
        // The deadline is fixed once, so a peer that keeps printing other text cannot extend the
        // wait.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!done()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{m_stdout, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) != 1)
                return false;
            char buf[4096];
            const ssize_t n = ::read(m_stdout, buf, sizeof(buf));
            // End of output or a read error ends the wait at once, without using up the time-out.
            if (n <= 0)
                return false;
            m_output.append(buf, size_t(n));
        }
        return true;
    }

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    std::string m_output;
};
