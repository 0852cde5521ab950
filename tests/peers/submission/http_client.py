#!/usr/bin/python3
"""http_client.py - POST one request to the console's /api/messages with
urllib, as a service would, and print the answer as one JSON line:
  {"status": N, "body": {...}}

Usage: http_client.py URL TOKEN|- JSON_FILE
The token goes in "Authorization: Bearer TOKEN" ("-" sends none).
"""
import json
import sys
import urllib.error
import urllib.request


def main():
    url, token, path = sys.argv[1], sys.argv[2], sys.argv[3]
    with open(path, "rb") as f:
        body = f.read()
    headers = {"Content-Type": "application/json"}
    if token != "-":
        headers["Authorization"] = "Bearer " + token
    request = urllib.request.Request(url, data=body, headers=headers, method="POST")
    try:
        with urllib.request.urlopen(request, timeout=30) as r:
            status, text = r.status, r.read()
    except urllib.error.HTTPError as e:
        status, text = e.code, e.read()
    try:
        answer = json.loads(text)
    except ValueError:
        answer = {"text": text.decode(errors="replace")}
    print(json.dumps({"status": status, "body": answer}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
