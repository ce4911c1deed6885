"""synthesize and transcribe: through a fake ElevenLabs on 127.0.0.1 with their exact JSON and
errors, and in process on the tiny Kokoro and Parakeet checkpoints written by the fixture
scripts."""
import json
import os
import shutil
import struct
import subprocess
import sys
import threading

import numpy as np
import pytest

import vek_native
from fakes.elevenlabs_fake import FakeElevenLabs

HERE = os.path.dirname(os.path.abspath(__file__))
KEY = "sk-speech-secret-77"
DEFAULT_VOICE = "JBFqnCBsd6RMkjVDRZzb"


def tone_wav(samples=1600, rate=16000):
    data = b"".join(struct.pack("<h", int(8000 * np.sin(2 * np.pi * 440 * i / rate))) for i in range(samples))
    return b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16) + b"data" + struct.pack("<I", len(data)) + data


def elevenlabs_schema(model_id, name, capability, endpoint):
    return {"id": model_id, "name": name, "provider": "elevenlabs", "family": "test", "capabilities": [capability],
            "context_length": 0, "tags": ["speech"],
            "source": {"type": "proprietary", "provider": "elevenlabs", "endpoint": endpoint,
                       "auth": {"type": "api_key_env", "env_var": "VEK_TEST_ELEVEN_KEY"}, "protocol": {}}}


@pytest.fixture
def eleven(monkeypatch, private_home):
    fake = FakeElevenLabs()
    fake.voice(DEFAULT_VOICE, tone_wav())
    fake.voice("denied", b'{"detail":"invalid key"}', status=401)
    fake.start()
    monkeypatch.setenv("VEK_TEST_ELEVEN_KEY", KEY)
    monkeypatch.delenv("ELEVENLABS_API_KEY", raising=False)
    monkeypatch.setenv("HF_ENDPOINT", "http://127.0.0.1:9")
    rt = vek_native.VekRuntime()
    rt.register_model(json.dumps(elevenlabs_schema("t/tts", "eleven_test", "text_to_speech", fake.url + "/")))
    rt.register_model(json.dumps(elevenlabs_schema("t/stt", "scribe_test", "speech_to_text", fake.url)))
    yield fake
    fake.stop()


def test_synthesize_through_elevenlabs(eleven):
    rt = vek_native.VekRuntime()
    out = json.loads(rt.synthesize("Hello there", model="t/tts"))
    path = out.pop("audio_path")
    assert out == {"media_type": "audio/wav", "model_used": "eleven_test", "voice_used": DEFAULT_VOICE}
    assert os.path.basename(path) == "speech.wav"
    assert os.path.basename(os.path.dirname(path)).startswith("vek-inference-audio-out-")
    assert open(path, "rb").read() == tone_wav()
    sent = eleven.requests[0]
    assert sent["path"] == "/v1/text-to-speech/%s?output_format=wav_44100" % DEFAULT_VOICE
    assert sent["body"] == b'{"model_id":"eleven_test","text":"Hello there"}'
    assert sent["headers"]["xi-api-key"] == KEY
    assert sent["headers"]["content-type"] == "application/json"

    # The whole JSON text, members in declaration order, and a caller-given path whose folder is made.
    target = os.path.join(os.environ["HOME"], "new", "hi.mp3")
    text = rt.synthesize("Hi", "t/tts", None, "en", 1, target, "mp3")
    assert text == ('{"audio_path":"%s","media_type":"audio/mpeg","model_used":"eleven_test","voice_used":"%s"}'
                    % (target, DEFAULT_VOICE))
    assert eleven.requests[1]["path"].endswith("?output_format=mp3_44100_128")
    assert eleven.requests[1]["body"] == b'{"language_code":"en","model_id":"eleven_test","text":"Hi"}'


def test_synthesize_errors(eleven):
    rt = vek_native.VekRuntime()
    with pytest.raises(RuntimeError) as e:
        rt.synthesize("x", model="t/tts", voice="denied")
    assert str(e.value) == 'inference failed: ElevenLabs TTS returned 401 Unauthorized: {"detail":"invalid key"}'
    assert KEY not in str(e.value)
    with pytest.raises(RuntimeError) as e:
        rt.synthesize("x", model="t/stt")
    assert str(e.value) == "inference failed: model scribe_test does not support TextToSpeech"
    # A format outside the table is WAV at 44.1 kHz, not a refusal.
    ogg = json.loads(rt.synthesize("x", model="t/tts", format="ogg"))
    assert ogg["media_type"] == "audio/wav" and ogg["audio_path"].endswith("speech.ogg")
    assert eleven.requests[-1]["path"].endswith("?output_format=wav_44100")
    os.environ.pop("VEK_TEST_ELEVEN_KEY")
    with pytest.raises(RuntimeError) as e:
        rt.synthesize("x", model="t/tts")
    assert str(e.value) == "inference failed: missing environment variable VEK_TEST_ELEVEN_KEY"
    sent = len(eleven.requests)
    with pytest.raises(TypeError) as e:
        rt.synthesize("x", speed="fast")
    assert str(e.value) == "argument 'speed': must be real number, not str"
    assert isinstance(e.value.__cause__, TypeError)
    with pytest.raises(TypeError) as e:
        rt.synthesize(None)
    assert str(e.value).startswith("argument 'text': ")
    with pytest.raises(TypeError):
        rt.synthesize()
    with pytest.raises(TypeError):
        rt.synthesize("x", colour="red")
    assert len(eleven.requests) == sent


def test_concurrent_syntheses_keep_their_own_audio(eleven):
    for v in "abcdef":
        eleven.voice(v, v.encode() * 5000)
    rt = vek_native.VekRuntime()
    results = {}

    def speak(v):
        results[v] = json.loads(rt.synthesize("same text", model="t/tts", voice=v))["audio_path"]

    threads = [threading.Thread(target=speak, args=(v,)) for v in "abcdef"]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(set(results.values())) == 6
    for v, path in results.items():
        assert open(path, "rb").read() == v.encode() * 5000


def test_transcribe_through_elevenlabs(eleven, private_home):
    clip = private_home / "clip.wav"
    clip.write_bytes(tone_wav())
    eleven.transcript({"text": "hello world", "language_code": "en", "words": [{"text": "hello"}]})
    eleven.transcript({"text": "bonjour", "language_code": None})
    eleven.transcript({"text": 7})
    rt = vek_native.VekRuntime()
    assert rt.transcribe(str(clip), "t/stt", "fr", timestamps=True) == \
        '{"text":"hello world","model_used":"scribe_test","language":"en"}'
    body = eleven.requests[0]["body"]
    assert b'name="model_id"\r\n\r\nscribe_test\r\n' in body
    assert b'filename="clip.wav"' in body and tone_wav() in body
    assert b'name="language_code"\r\n\r\nfr\r\n' in body
    assert eleven.requests[0]["headers"]["xi-api-key"] == KEY
    assert rt.transcribe(str(clip), model="t/stt", timestamps=np.bool_(False)) == \
        '{"text":"bonjour","model_used":"scribe_test"}'
    with pytest.raises(RuntimeError) as e:
        rt.transcribe(str(clip), model="t/stt")
    assert str(e.value) == "inference failed: ElevenLabs STT response missing text"
    with pytest.raises(RuntimeError) as e:
        rt.transcribe(str(private_home / "none.wav"), model="t/stt")
    assert str(e.value) == "io error: No such file or directory"
    with pytest.raises(RuntimeError) as e:
        rt.transcribe(str(clip), model="t/tts")
    assert str(e.value) == "inference failed: model eleven_test does not support SpeechToText"
    with pytest.raises(TypeError) as e:
        rt.transcribe(str(clip), timestamps=1)
    assert str(e.value) == "argument 'timestamps': 'int' object cannot be converted to 'bool'"


# ---- in process, on the fixture checkpoints ----

@pytest.fixture(scope="module")
def checkpoints(tmp_path_factory):
    root = tmp_path_factory.mktemp("speech-checkpoints")
    for script, sub in (("make_kokoro_fixture.py", "kokoro"), ("make_parakeet_fixture.py", "parakeet")):
        subprocess.run([sys.executable, os.path.join(HERE, script), str(root / sub)], check=True,
                       stdout=subprocess.DEVNULL)
    return root


@pytest.fixture
def local_models(checkpoints, private_home, monkeypatch):
    monkeypatch.setenv("HF_ENDPOINT", "http://127.0.0.1:9")
    models = private_home / ".vek" / "models"
    models.mkdir(parents=True)
    kokoro = models / "Kokoro-82M-6bit"
    shutil.copytree(checkpoints / "kokoro" / "small", kokoro)
    shutil.copy(kokoro / "voices" / "test.npy", kokoro / "voices" / "af_heart.npy")
    os.symlink(checkpoints / "parakeet" / "designed", models / "Parakeet-TDT-0.6B-v3-MLX")
    return checkpoints


def test_synthesize_in_process(local_models, private_home):
    rt = vek_native.VekRuntime()
    out = json.loads(rt.synthesize("Hi there", model="Kokoro-82M-6bit"))
    assert set(out) == {"audio_path", "media_type", "model_used"}  # no voice asked, none reported
    assert out["media_type"] == "audio/wav" and out["model_used"] == "Kokoro-82M-6bit"
    assert open(out["audio_path"], "rb").read(4) == b"RIFF"
    target = str(private_home / "voiced.wav")
    assert rt.synthesize("Hi there", model="Kokoro-82M-6bit", voice="test", output_path=target) == \
        '{"audio_path":"%s","media_type":"audio/wav","model_used":"Kokoro-82M-6bit","voice_used":"test"}' % target
    with pytest.raises(RuntimeError) as e:
        rt.synthesize("Hi", model="Kokoro-82M-6bit", voice="test", output_path=str(private_home / "no" / "x.wav"))
    assert str(e.value).startswith("inference failed: native TTS: inference failed: write WAV: ")


def test_transcribe_in_process(local_models, private_home):
    rt = vek_native.VekRuntime()
    wav = str(local_models / "parakeet" / "wav" / "bursts.wav")
    assert rt.transcribe(wav, model="Parakeet-TDT-0.6B-v3-MLX", language="de") == \
        '{"text":"the cat  sit down","model_used":"Parakeet-TDT-0.6B-v3-MLX","language":"de"}'
    timed = json.loads(rt.transcribe(wav, model="Parakeet-TDT-0.6B-v3-MLX", timestamps=True))
    assert list(timed) == ["text", "model_used", "words"]
    assert [w["text"] for w in timed["words"]] == ["the", "cat", "sit", "down"]
    assert [list(w) for w in timed["words"]] == [["start", "end", "text"]] * 4
    assert timed["words"][0]["start"] == pytest.approx(0.32) and timed["words"][3]["end"] == pytest.approx(1.52)
    tiny = private_home / "tiny.wav"
    tiny.write_bytes(b"RIFF")
    with pytest.raises(RuntimeError) as e:
        rt.transcribe(str(tiny), model="Parakeet-TDT-0.6B-v3-MLX")
    assert str(e.value) == "inference failed: native STT: inference failed: WAV file too short"


def test_published_signatures_and_documentation():
    cls = vek_native.VekRuntime
    assert cls.synthesize.__text_signature__ == (
        "($self, text, model=None, voice=None, language=None, speed=None, output_path=None, format=None, "
        "reference_audio_path=None, reference_text=None, voice_instruction=None)")
    assert cls.synthesize.__doc__ == (
        "Synthesize speech to a local output file.\n\n"
        "`reference_audio_path` / `reference_text` / `voice_instruction`\n"
        "are Qwen3-TTS-specific advanced controls; non-Qwen3-TTS backends\n"
        "ignore them.")
    assert cls.transcribe.__text_signature__ == "($self, audio_path, model=None, language=None, prompt=None, timestamps=None)"
    assert cls.transcribe.__doc__ == "Transcribe a local audio file."
