"""Markers and ratings: written to an outbox under the data folder first, then delivered from it,
so that nothing is lost while the network is down.

Markers per capture: "start" (the capture exists), "end" (it finished, with the consent it ran
under) and, while uploading is off, "declined". A drain also re-asserts the current consent. With
uploading off a marker carries the capture's identity and times only, never its labels.
"""

import json
import os
import secrets
import time

from . import upload_config as uc

LABEL_KEYS = ("location", "network_type")


def outbox_dir(kind):
    return os.path.join(uc.data_dir(), "outbox", kind)


def enqueue(kind, name, body):
    folder = outbox_dir(kind)
    uc.make_private_dirs(folder)
    uc.write_private_json(os.path.join(folder, name + ".json"), body)


def _queued_state_path():
    return os.path.join(uc.data_dir(), "markers_state.json")


def queue_capture_markers(auto_upload):
    """Puts each capture's missing markers into the outbox; the number queued."""
    try:
        folder = uc.captures_dir()
    except OSError:
        return 0
    registry = uc.read_json(os.path.join(folder, "captures.json"), [])
    if not isinstance(registry, list):
        return 0
    state = uc.read_json(_queued_state_path(), {})
    if not isinstance(state, dict):
        state = {}
    queued = 0
    for entry in registry:
        if not isinstance(entry, dict) or not uc.is_capture_id(entry.get("capture_id")):
            continue
        cid = entry["capture_id"]
        done = state.setdefault(cid, [])
        wanted = [("start", {"started_at": entry.get("date")})]
        if not entry.get("in_progress"):
            wanted.append(("end", {"ended_at": entry.get("ended_at"), "auto_upload": entry.get("auto_upload")}))
            if auto_upload is False:
                wanted.append(("declined", {"declined_at": uc.utc_now()}))
        for kind, fields in wanted:
            if kind in done:
                continue
            body = {"kind": kind, "capture_id": cid, "queued_at": uc.utc_now()}
            body.update(fields)
            if entry.get("privacy") != "omit":
                for k in LABEL_KEYS:
                    if entry.get(k):
                        body[k] = entry[k]
            enqueue("markers", "%s-%s" % (cid, kind), body)
            done.append(kind)
            queued += 1
    uc.write_private_json(_queued_state_path(), state)
    return queued


def marker_key(body, uploader_id):
    if body.get("kind") == "consent":
        return "u/%s/consent.json" % uploader_id if uploader_id else None
    if not uc.is_capture_id(body.get("capture_id")) or body.get("kind") not in ("start", "end", "declined"):
        return None
    return "m/%s/%s.json" % (body["capture_id"], body["kind"])


def rating_key(body):
    if not uc.is_capture_id(body.get("capture_id")):
        return None
    return "c/%s/rating.json" % body["capture_id"]


def deliver(kind, config, key_of, shape, say):
    """Sends every outbox entry of one kind; (sent, failed). A delivered entry leaves the outbox."""
    folder = outbox_dir(kind)
    try:
        names = sorted(n for n in os.listdir(folder) if n.endswith(".json"))
    except FileNotFoundError:
        return 0, 0
    sent = failed = 0
    for name in names:
        path = os.path.join(folder, name)
        body = uc.read_json(path, None)
        key = key_of(body) if isinstance(body, dict) else None
        if key is None:
            say({"event": "outbox_dropped", "kind": kind, "file": name, "reason": "malformed"})
            os.unlink(path)
            continue
        data = json.dumps(shape(body), sort_keys=True).encode("utf-8")
        try:
            status, _ = uc.put(config, key, data, len(data), "application/json", timeout=20.0)
        except uc.HttpFailure as e:
            failed += 1
            say({"event": "outbox_retry_later", "kind": kind, "file": name, "reason": e.reason})
            continue
        if 200 <= status <= 299:
            os.unlink(path)
            sent += 1
        else:
            failed += 1
            say({"event": "outbox_retry_later", "kind": kind, "file": name, "reason": "http_%d" % status})
    return sent, failed


def drain_markers(auto_upload, say):
    queued = queue_capture_markers(auto_upload)
    if auto_upload is not None:
        enqueue("markers", "consent", {"kind": "consent", "auto_upload": auto_upload, "at": uc.utc_now()})
    config, problem = uc.load_config()
    if config is None:
        say({"event": "markers_waiting", "reason": "no_upload_env", "message": problem, "queued": queued})
        return 0

    def shape(body):
        # With uploading off the server learns that and when, never where.
        if auto_upload is False:
            return {k: v for k, v in body.items() if k not in LABEL_KEYS}
        return body

    sent, failed = deliver("markers", config, lambda b: marker_key(b, config.get("uploader_id")), shape, say)
    say({"event": "markers_done", "queued": queued, "sent": sent, "failed": failed})
    return 1 if failed else 0


def submit_rating(fields, say):
    name = "%s-%d-%s" % (fields["capture_id"], int(time.time() * 1000), secrets.token_hex(3))
    enqueue("ratings", name, dict(fields, queued_at=uc.utc_now()))
    config, problem = uc.load_config()
    if config is None:
        say({"event": "rating_waiting", "reason": "no_upload_env", "message": problem})
        return 0
    sent, failed = deliver("ratings", config, rating_key, lambda b: b, say)
    say({"event": "rating_done", "sent": sent, "failed": failed})
    return 1 if failed else 0
