// The API as the console sees it: every call goes to /api/v1 with the key
// kept in this tab's session storage (never a cookie), and answers are
// unwrapped from the envelope {code, message, data}.

const KEY_ITEM = "dorvane.apiKey";
const AUTH_MESSAGE = "invalid or missing API key";

export class ApiError extends Error {
    constructor(message, { status = 200, auth = false } = {}) {
        super(message);
        this.name = "ApiError";
        this.status = status;
        this.auth = auth; // the server refused the key
    }
}

export function apiKey() {
    return sessionStorage.getItem(KEY_ITEM) || "";
}

export function setApiKey(key) {
    if (key) {
        sessionStorage.setItem(KEY_ITEM, key);
    } else {
        sessionStorage.removeItem(KEY_ITEM);
    }
}

function url(path, query) {
    const params = new URLSearchParams();
    for (const [name, value] of Object.entries(query || {})) {
        if (value !== undefined && value !== null && value !== "") {
            params.set(name, String(value));
        }
    }
    const text = params.toString();
    return "/api/v1" + path + (text ? "?" + text : "");
}

function headers(extra) {
    const result = { ...extra };
    const key = apiKey();
    if (key) {
        result["X-API-Key"] = key;
    }
    return result;
}

// The envelope of an answer: its data, or an ApiError with the server's
// message. A refused key also fires "dorvane:auth" on window, so that the
// shell asks for the key with the server's hint.
export async function unwrap(response) {
    let envelope = null;
    try {
        envelope = await response.json();
    } catch {
        throw new ApiError(`HTTP ${response.status}: the server's answer is not JSON`, {
            status: response.status,
        });
    }
    if (!envelope || envelope.code !== 0) {
        const message = (envelope && envelope.message) || `HTTP ${response.status}`;
        const auth = message === AUTH_MESSAGE;
        if (auth) {
            window.dispatchEvent(new CustomEvent("dorvane:auth", { detail: message }));
        }
        throw new ApiError(message, { status: response.status, auth });
    }
    return envelope.data;
}

// Calls the API and returns the envelope's data; throws ApiError with the
// server's message on failure (see unwrap).
export async function api(method, path, { body, query, signal } = {}) {
    const init = { method, signal, headers: headers({ Accept: "application/json" }) };
    if (body !== undefined) {
        init.headers["Content-Type"] = "application/json";
        init.body = JSON.stringify(body);
    }
    return unwrap(await fetch(url(path, query), init));
}

// The raw response of a GET under /api/v1 (the stream and the output route,
// a listing asked with If-None-Match), with the key sent; the caller reads
// the body, and passes an answer that is not what it asked for to unwrap.
export async function apiFetch(path, { query, signal, headers: extra } = {}) {
    return fetch(url(path, query), { signal, headers: headers(extra) });
}

// Resolves after `ms`, or rejects with an AbortError as soon as `signal`
// aborts: the pause between two polls of a page.
export function wait(ms, signal) {
    return new Promise((resolve, reject) => {
        if (signal && signal.aborted) {
            reject(new DOMException("aborted", "AbortError"));
            return;
        }
        const timer = setTimeout(() => {
            signal?.removeEventListener("abort", stop);
            resolve();
        }, ms);
        function stop() {
            clearTimeout(timer);
            reject(new DOMException("aborted", "AbortError"));
        }
        signal?.addEventListener("abort", stop, { once: true });
    });
}
