# An HTTP server on a free loopback port (written to PORTFILE): "serve"
# sends FILE to a client with the right Basic credentials (401 otherwise)
# and notes each such request in PORTFILE.auth; "gap" does the same but
# answers its second request with 503; "silent" accepts, reads the request
# and never answers. It ends itself after two minutes.
#   server.py serve|gap|silent FILE PORTFILE USER PASSWORD
import base64, http.server, os, socketserver, sys, threading, time
mode, path, portfile, user, password = sys.argv[1:6]
expected = 'Basic ' + base64.b64encode((user + ':' + password).encode()).decode()
served = []
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if mode == 'silent':
            time.sleep(100)
            return
        if self.headers.get('Authorization') != expected:
            self.send_response(401)
            self.send_header('WWW-Authenticate', 'Basic realm="cam"')
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        served.append(1)
        if mode == 'gap' and len(served) == 2:
            self.send_response(503)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        with open(portfile + '.auth', 'a') as f:
            f.write('ok\n')
        data = open(path, 'rb').read()
        self.send_response(200)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args):
        pass
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
server = Server(('127.0.0.1', 0), Handler)
with open(portfile + '.tmp', 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + '.tmp', portfile)
threading.Timer(120, server.shutdown).start()
server.serve_forever()
