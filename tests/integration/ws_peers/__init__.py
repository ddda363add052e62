"""The Node WebSocket peers of the integration and browser tests (peers.py starts them)."""
