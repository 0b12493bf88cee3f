"""Whole-program registration: the node, its device and every sender and receiver of the rig reach a
registry of the test's own, follow a stream that goes away and comes back, and leave at stop."""
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from conftest import in_process_config, wait_until
from test_in_process import RIG, SEED, Simctl

class Registry:
    def __init__(self):
        self.held = {}
        self.log = []
        self.lock = threading.Lock()
        registry = self
        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *a): pass
            def reply(self, code, body=b""):
                self.send_response(code); self.send_header("Content-Length", str(len(body)))
                self.send_header("Content-Type", "application/json"); self.end_headers(); self.wfile.write(body)
            def do_POST(self):
                n = int(self.headers.get("Content-Length", 0)); body = self.rfile.read(n)
                with registry.lock:
                    if self.path.endswith("/resource"):
                        doc = json.loads(body); rid = doc["data"]["id"]
                        existed = rid in registry.held
                        registry.held[rid] = doc["type"]; registry.log.append(("POST", doc["type"], rid))
                        return self.reply(200 if existed else 201, json.dumps(doc["data"]).encode())
                    nid = self.path.rsplit("/", 1)[1]
                    registry.log.append(("HB", "node", nid))
                    return self.reply(200 if nid in registry.held else 404, b'{"health":"1"}')
            def do_DELETE(self):
                rid = self.path.rsplit("/", 1)[1]
                with registry.lock:
                    registry.log.append(("DELETE", self.path.split("/")[-2], rid))
                    found = registry.held.pop(rid, None)
                self.reply(204 if found else 404)
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
    def types(self):
        with self.lock:
            out = {}
            for t in self.held.values(): out[t] = out.get(t, 0) + 1
            return out

def test_registers_and_follows(halvistra, service_dirs, ports, control_socket):
    registry = Registry()
    node_port, connection_port = ports(2)
    rig_path = service_dirs.root / "rig.json"; rig_path.write_text(json.dumps(RIG))
    socket_path = control_socket()
    config = in_process_config(SEED, node_port, connection_port, node_label="reg", verbosity="debug",
                               href_mode="addresses", registry_address="127.0.0.1",
                               registration_port=registry.port)
    service = halvistra(config, env={"TESSALINE_SIM_RIG": str(rig_path), "TESSALINE_SIM_CONTROL": socket_path})
    service.wait_for_main_log("Service started")
    full = {"node": 1, "device": 1, "sender": 2, "receiver": 4}
    wait_until(lambda: all(registry.types().get(k, 0) == v for k, v in full.items()), what=f"registered {full}")
    simctl = Simctl(socket_path)
    simctl("set_stream_state", board=0, direction="rx", channel=1, essence="video", used=0)
    wait_until(lambda: registry.types().get("receiver") == 3, what="receiver deleted")
    simctl("set_stream_state", board=0, direction="rx", channel=1, essence="video", used=1)
    wait_until(lambda: registry.types().get("receiver") == 4, what="receiver back")
    assert service.stop() == 0
    wait_until(lambda: any(e[0] == "DELETE" and e[1] == "nodes" for e in registry.log), what="unregistered")
