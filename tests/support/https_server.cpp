/*
 * Creates loopback peers for tests, together with the certificates they present. The first use of
 * test_ca builds one CA that later calls share, so each leaf from issue chains to the PEM that
 * test_ca_pem returns and trust installs. For an HttpsServer, start binds and sets port_, which
 * url and route read, so those two must come after it. Destruction undoes the routes, wakes
 * stalled handlers, stops the server and joins its thread. closed_port and UnansweredPort need no
 * server: they arrange bare sockets so that connecting is refused or hangs.
 */
#include "support/https_server.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include "seams/http_seams.h"

namespace quilm::testing {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// Throws, so the unique_ptr owners further up free what was built so far; `what` names the failing
// step.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // No configuration database is used; values such as "hash" and "keyid:always" are computed from
  // the subject and issuer certificates set here.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, value);
  // The certificate stores its own copy, at the end of its list (-1), so ext is still ours to
  // free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Fills in everything but extensions and signature; the caller adds those in that order, because
// the signature covers the extensions. A null issuer makes the certificate name itself as its
// issuer.
Cert new_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit, 0x9C to 0x1C for example, keeps the number within 16 bytes in DER, where
  // a set top bit needs a leading zero byte.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  // This points into the certificate, so the entry added below changes the subject itself.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's buffer, so the copy must precede BIO_free.
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string to_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // With no cipher and no password the key is written unencrypted, so it loads without a prompt.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

struct TestCa {
  Key key;
  Cert cert;
  std::string pem;

  TestCa() {
    key = new_key();
    cert = new_cert(key.get(), "QUILM Test CA", nullptr);
    add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // The leaves' authority key identifier is taken from this one, so the CA must carry it before
    // issue runs.
    add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "X509_sign (CA)");
    pem = to_pem(cert.get());
  }
};

TestCa& test_ca() {
  static TestCa ca;
  return ca;
}

struct Issued {
  Key key;
  Cert cert;
};

Issued issue(const std::vector<std::string>& dns_names) {
  auto& ca = test_ca();
  Issued out;
  out.key = new_key();
  out.cert = new_cert(out.key.get(), "localhost", ca.cert.get());
  std::string san = "DNS:localhost,IP:127.0.0.1";
  for (const auto& name : dns_names) san += ",DNS:" + name;
  add_ext(out.cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(out.cert.get(), ca.cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_ext(out.cert.get(), ca.cert.get(), NID_ext_key_usage, "serverAuth");
  add_ext(out.cert.get(), ca.cert.get(), NID_subject_key_identifier, "hash");
  add_ext(out.cert.get(), ca.cert.get(), NID_authority_key_identifier, "keyid:always");
  add_ext(out.cert.get(), ca.cert.get(), NID_subject_alt_name, san.c_str());
  check(X509_sign(out.cert.get(), ca.key.get(), EVP_sha256()) > 0, "X509_sign (leaf)");
  return out;
}

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Reads back the port the kernel picked for a socket bound to port 0.
std::uint16_t bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

}  // namespace

// The port is free again on return, not reserved, so callers should use it promptly.
std::uint16_t closed_port() {
  const int tcp_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = loopback_address(0);
  bind(tcp_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const std::uint16_t port = bound_port(tcp_fd);
  const int udp_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto same = loopback_address(port);
  bind(udp_fd, reinterpret_cast<sockaddr*>(&same), sizeof same);
  close(udp_fd);
  close(tcp_fd);
  return port;
}

UnansweredPort::UnansweredPort() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = loopback_address(0);
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 0) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = bound_port(listener_);
  // Fill the accept queue; the handshakes after it are dropped.
  auto target = loopback_address(port_);
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, so a connect that gets no answer returns at once instead of stalling the
    // constructor. The sockets stay open in fillers_ to keep the queue full.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
    fillers_.push_back(fd);
  }
  usleep(50000);
}

UnansweredPort::~UnansweredPort() {
  for (int fd : fillers_) close(fd);
  if (listener_ >= 0) close(listener_);
}

const std::string& test_ca_pem() { return test_ca().pem; }

TestCertificate issue_test_certificate(const std::vector<std::string>& dns_names) {
  auto issued = issue(dns_names);
  return {to_pem(issued.cert.get()), to_pem(issued.key.get())};
}

HttpsServer::HttpsServer(std::vector<std::string> dns_names) : tls_(true) {
  auto issued = issue(dns_names);
  // SSLServer takes its own references to the certificate and the key.
  server_ = std::make_unique<httplib::SSLServer>(issued.cert.get(), issued.key.get());
  // Made at construction, so handlers have a future to wait on as soon as the server runs.
  stopping_ = std::make_shared<std::promise<void>>();
  stopping_future_ = stopping_->get_future().share();
}

HttpsServer::HttpsServer(PlainTag) : tls_(false) {
  server_ = std::make_unique<httplib::Server>();
  stopping_ = std::make_shared<std::promise<void>>();
  stopping_future_ = stopping_->get_future().share();
}

// make_unique cannot reach the private constructor.
std::unique_ptr<HttpsServer> HttpsServer::plain_http() { return std::unique_ptr<HttpsServer>(new HttpsServer(PlainTag{})); }

// The order matters: routes go first so that no new request is sent here, then the promise
// releases handlers blocked in wait_for_stop, which join would otherwise wait for. The join comes
// before the members are destroyed because the thread uses server_. It is skipped when start never
// ran.
HttpsServer::~HttpsServer() {
  for (const auto& host : routes_) seams::remove_route(host);
  stopping_->set_value();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void HttpsServer::start() {
  // Binding happens on the caller's thread, so port_ is known before the serving thread exists.
  int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("loopback server: bind failed");
  port_ = static_cast<std::uint16_t>(port);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Polls for up to 500 × 2 ms, about one second.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

std::string HttpsServer::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HttpsServer::trust() { seams::trust_ca_pem(test_ca_pem()); }

// Hands over port_ as it is now, which is 0 before start; the host is remembered for the
// destructor.
void HttpsServer::route(const std::string& host) {
  seams::route_host_to_loopback(host, port_);
  routes_.push_back(host);
}

bool HttpsServer::wait_for_stop(std::chrono::milliseconds limit) {
  return stopping_future_.wait_for(limit) == std::future_status::ready;
}

}  // namespace quilm::testing
