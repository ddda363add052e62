"""Support for the tests that run the real engine binary (tests/integration, tests/browser).
Standard library only.

  engine     Engine (the binary as a child process) and EngineTest (one engine per test class)
  origin     ThreadedServer, HTTPOrigin and OriginHandler for scripted HTTP(S) origins; RawOrigin
             for raw-socket targets
  wire       BufferedSocket, parse_head, header, read_response, send_raw: HTTP bytes on a socket
  websocket  the frame codec (frame_bytes, FrameSocket), handshake texts and WsClient
  other_user a raw client run as another OS user (root and setpriv)

CTest puts tests/support on PYTHONPATH. To run one test file by hand, from its folder:

  PYTHONPATH=../support ENGINE_BIN=../../build/ci/src/torvex-engine python3 -m unittest -v test_proxy

(tests/browser also needs the integration peers: PYTHONPATH=../support:../integration).
"""
