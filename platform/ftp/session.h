// One control connection: the command loop, passive data connections and
// transfers. Internal to the server.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/ftp/command.h"
#include "platform/ftp/ftp.h"
#include "platform/net/stream.h"

namespace zivudez::ftp::internal {

// The IP address of a connected socket's peer, an IPv4-mapped one as IPv4;
// "" when it cannot be read.
std::string PeerIP(int fd);

class Session final : public ClientContext {
 public:
  Session(uint64_t id, Driver& driver, std::unique_ptr<net::Stream> control, const base::Context& parent,
          const std::function<void(std::string_view)>* log);
  ~Session() override;

  // The whole session: `wait_turn` runs first (the server waits there for a
  // session it closed to make room), then the greeting, the command loop,
  // and ClientDisconnected at the end, always. Never throws.
  void Run(const std::function<void()>& wait_turn);
  // Ends the session from another thread: every wait of its thread ends.
  void Cancel() { cancel_(); }
  bool signed_in() const { return signed_in_.load(); }

  uint64_t ID() const override { return id_; }
  std::string RemoteAddress() const override { return remote_; }
  bool HasTLSForControl() const override { return control_tls_.load(); }
  bool HasTLSForTransfers() const override { return prot_p_.load(); }
  base::Status RequireTLS() override;

 private:
  enum class ReadResult { kCommand, kTimeout, kClosed, kTooLong };
  enum class Wake { kReady, kControl, kTimeout, kCanceled };
  enum class Direction { kStore, kRetrieve, kList };
  struct Outcome {
    enum Kind { kOk, kAborted, kDataFailed, kFileFailed } kind = kOk;
    base::Error err;
  };

  void Serve();
  void Log(std::string_view what);
  bool RefreshSettings();
  ReadResult ReadCommand(Command& out);
  struct CommandSpec;
  // The served command of `verb`, null for one not served.
  static const CommandSpec* FindCommand(std::string_view verb);
  void Dispatch(const Command& cmd);
  bool Reply(int code, std::string_view text);
  bool ReplyLines(int code, const std::vector<std::string>& lines);
  void ReplyFileError(const base::Error& err, int other_code);
  bool TLSRequiredForData() const;

  void CmdAuth(const Command& cmd);
  void CmdPbsz(const Command& cmd);
  void CmdProt(const Command& cmd);
  void CmdUser(const Command& cmd);
  void CmdPass(const Command& cmd);
  void CmdFeat();
  void CmdOpts(const Command& cmd);
  void CmdType(const Command& cmd);
  void CmdCwd(std::string_view path);
  void CmdMkd(const Command& cmd);
  void CmdRemove(const Command& cmd);
  void CmdPassive(const Command& cmd, bool extended);
  void CmdRest(const Command& cmd);
  void CmdStat(const Command& cmd);
  void CmdMlst(const Command& cmd);
  void CmdRnfr(const Command& cmd);
  void CmdRnto(const Command& cmd);
  void CmdOpen(const Command& cmd);
  void CmdList();

  // The data side of a transfer command, from the checks before 150 to the
  // final reply. `transfer` is null for listings.
  void RunTransfer(Direction dir, std::shared_ptr<Transfer> transfer);
  base::Result<std::unique_ptr<net::Stream>> OpenData(const net::TLSServerConfig* tls);
  Outcome Receive(net::Stream& data, Transfer& transfer);
  Outcome Send(net::Stream& data, Transfer* transfer);
  void FinishData(net::Stream& data, bool sent);
  Wake WaitData(int fd, short events, base::TimePoint deadline);
  std::optional<Outcome> AwaitData(int fd, short events);
  bool ControlAborts();
  bool WatchControl() const;
  void ClosePassive();
  // Closes the passive listener once its time is over and no data
  // connection waits on it.
  void ExpirePassive();
  base::Result<int> BindPassive();

  const uint64_t id_;
  Driver& driver_;
  const std::function<void(std::string_view)>* log_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<net::Stream> control_;
  std::string remote_;   // "ip:port" of the client, IPv4-mapped shown as IPv4
  std::string peer_ip_;  // the client's IP, for data connections
  sockaddr_storage local_{};  // the control connection's local address, IPv4-mapped as IPv4
  Settings settings_;
  CommandReader reader_;
  std::deque<Command> queued_;  // commands that arrived during a transfer
  std::vector<char> buf_;
  char line_buf_[18 * 1024];

  std::atomic<bool> signed_in_{false};
  std::atomic<bool> control_tls_{false};
  std::atomic<bool> prot_p_{false};
  std::atomic<bool> require_tls_{false};
  bool closing_ = false;
  bool control_lost_ = false;
  bool abor_seen_ = false;
  bool pbsz_ = false;
  bool epsv_all_ = false;
  std::string user_;
  bool have_user_ = false;
  std::shared_ptr<FileSystem> fs_;
  int64_t rest_ = 0;
  std::optional<std::string> rename_from_;
  int pasv_fd_ = -1;
  base::TimePoint pasv_deadline_{};
  base::TimePoint pasv_end_{};  // the latest a passive port stays unclaimed
  bool pasv_taken_ = false;  // a transfer command has claimed pasv_fd_
  // Passive ports of this session closed before any transfer command
  // claimed them (replaced, expired, aborted).
  int pasv_unused_ = 0;
};

}  // namespace zivudez::ftp::internal
