/*
 * Builds errors as chains of shared nodes that do not change once made. Wrapping an error, or
 * adding a kind or code, puts a new node in front with the old one as its cause, so the original
 * stays as it was. The outermost node holds the whole message, while kind, code and identity are
 * found by walking the causes from the outside in, which lets an outer layer override an inner
 * one.
 */
#include "platform/base/error.h"

namespace zivudez::base {

struct Error::Node {
  std::string message;
  Kind kind = Kind::kNone;
  int code = 0;
  std::shared_ptr<const Node> cause;
  // Sentinels point to themselves through `identity`; wrappers and copies
  // made by WithKind/WithCode keep the identity of what they copy.
  const Node* identity = nullptr;
};

const Error ErrCanceled = Error::Sentinel("context canceled", Kind::kCanceled);
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded", Kind::kTimeout);

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNone: return "";
    case Kind::kDNS: return "dns";
    case Kind::kRefused: return "refused";
    case Kind::kTimeout: return "timeout";
    case Kind::kCanceled: return "canceled";
    case Kind::kTLSCA: return "tls_ca";
    case Kind::kTLSName: return "tls_name";
    case Kind::kTLSCertificate: return "tls_certificate";
    case Kind::kTLSVerify: return "tls_verify";
    case Kind::kProtocol: return "protocol";
    case Kind::kAccess: return "access";
    case Kind::kPath: return "path";
    case Kind::kUnavailable: return "unavailable";
    case Kind::kHTTPStatus: return "http_status";
  }
  return "";
}

Error Error::New(std::string message, Kind kind) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->kind = kind;
  return Error(std::move(node));
}

Error Error::New(std::string message, Kind kind, int code) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->kind = kind;
  node->code = code;
  return Error(std::move(node));
}

Error Error::Sentinel(std::string message, Kind kind) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->kind = kind;
  node->identity = node.get();
  return Error(std::move(node));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  if (!cause) return New(std::string(context));
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string text, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->message = std::move(text);
  node->cause = cause.node_;
  return Error(std::move(node));
}

// The new node has no identity of its own; Is() still finds a sentinel because the old node
// becomes the cause. A new kind other than kNone hides the old one from kind(), while HasKind()
// sees both.
Error Error::WithKind(Kind kind) const {
  auto node = std::make_shared<Node>();
  node->message = message();
  node->kind = kind;
  node->cause = node_;
  return Error(std::move(node));
}

Error Error::WithCode(int code) const {
  auto node = std::make_shared<Node>();
  node->message = message();
  node->code = code;
  node->cause = node_;
  return Error(std::move(node));
}

// For a non-empty error the reference points into the node, so it is valid only while some Error
// still holds that node.
const std::string& Error::message() const {
  static const std::string empty;
  return node_ ? node_->message : empty;
}

Kind Error::kind() const {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->kind != Kind::kNone) return n->kind;
  return Kind::kNone;
}

int Error::code() const {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->code != 0) return n->code;
  return 0;
}

bool Error::HasKind(Kind kind) const {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->kind == kind) return true;
  return false;
}

// Stops at the first layer with this kind and returns that layer's code, even when it is 0.
// WithCode puts its code on a separate layer, so kind and code must go to New() together to be
// found here.
int Error::CodeOf(Kind kind) const {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->kind == kind) return n->code;
  return 0;
}

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

// An empty target matches only an empty error. A sentinel is compared by its identity, another
// target by the address of its own node, so equal text is not enough.
bool Error::Is(const Error& target) const {
  if (!target.node_) return !node_;
  const Node* want = target.node_->identity ? target.node_->identity : target.node_.get();
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n == want || (n->identity && n->identity == want)) return true;
  return false;
}

}  // namespace zivudez::base
