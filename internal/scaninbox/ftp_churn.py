# The FTP inbox's memory through connection churn: starts zivudezd (argv[1])
# on loopback with its FTP server, reads its RSS, then for CHURN_SECONDS
# (default 20) 64 loops from 64 addresses connect again and again, each
# through AUTH TLS and its handshake, holding up to eight connections and
# closing the oldest for a new one; prints the RSS at the start, its peak,
# and 4 s after the churn.
import json, os, re, socket, ssl, subprocess, sys, tempfile, threading, time, urllib.request

binary = sys.argv[1]
tmp = tempfile.mkdtemp()
token = 'k' * 32
subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', tmp + '/key.pem', '-out',
                tmp + '/cert.pem', '-days', '1', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'],
               check=True, capture_output=True)
daemon = subprocess.Popen([binary, '-preload-ppds=false', '-listen', '127.0.0.1:0', '-data', tmp + '/data',
                           '-tls-cert', tmp + '/cert.pem', '-tls-key', tmp + '/key.pem'],
                          env={'ZIVUDEZ_TOKEN': token, 'PATH': '/usr/bin:/bin'},
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
port = None
for line in daemon.stdout:
    m = re.search(r'Zivudez listening" address=\S*:(\d+)', line)
    if m:
        port = int(m.group(1))
        break
threading.Thread(target=lambda: [None for _ in daemon.stdout], daemon=True).start()
ctx = ssl.create_default_context(cafile=tmp + '/cert.pem')


def api(method, path, body):
    req = urllib.request.Request('https://127.0.0.1:%d%s' % (port, path), data=json.dumps(body).encode(),
                                 method=method,
                                 headers={'Authorization': 'Bearer ' + token, 'Content-Type': 'application/json'})
    return json.loads(urllib.request.urlopen(req, context=ctx).read())


def rss():
    for line in open('/proc/%d/status' % daemon.pid):
        if line.startswith('VmRSS'):
            return int(line.split()[1]) // 1024


api('POST', '/api/scan-inboxes', {'name': 'Copier', 'scanner_id': '', 'owner': 'local-admin', 'enabled': True,
                                   'webdav': True, 'ftp': True, 'ftps': True, 'max_mib': 1})
s = socket.socket()
s.bind(('127.0.0.1', 0))
ftp_port = s.getsockname()[1]
s.close()
api('PUT', '/api/scan-inboxes/ftp', {'enabled': True, 'listen': '127.0.0.1:%d' % ftp_port, 'passive_public_ip': '',
                                     'passive_min': 43000, 'passive_max': 43031, 'allow_plain_ftp': False,
                                     'allowed_networks': []})
time.sleep(2)
start = rss()
stop = time.time() + float(os.environ.get('CHURN_SECONDS', '20'))
connections = [0]


def loop(n):
    held = []
    while time.time() < stop:
        try:
            c = socket.create_connection(('127.0.0.1', ftp_port), timeout=5, source_address=('127.3.0.%d' % n, 0))
            c.recv(100)
            c.sendall(b'AUTH TLS\r\n')
            c.recv(100)
            held.append(ctx.wrap_socket(c, server_hostname='127.0.0.1'))
            connections[0] += 1
        except (OSError, ssl.SSLError):
            pass
        if len(held) > 8:
            held.pop(0).close()
    for c in held:
        c.close()


loops = [threading.Thread(target=loop, args=(n,)) for n in range(1, 65)]
for t in loops:
    t.start()
peak = 0
while any(t.is_alive() for t in loops):
    peak = max(peak, rss())
    time.sleep(0.5)
time.sleep(4)
after = rss()
print('%d TLS control connections; RSS MiB: start %d, peak %d, 4 s after the churn %d (+%d)' %
      (connections[0], start, peak, after, after - start))
daemon.terminate()
daemon.wait()
