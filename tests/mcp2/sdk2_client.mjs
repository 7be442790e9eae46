// A real MCP client for the tests, in either protocol era: the official TypeScript SDK v2's
// Client (@modelcontextprotocol/client) over its StdioClientTransport, started against a server
// command, reporting what it saw as JSON lines.
//
//   node sdk2_client.mjs --sdk DIR [--era legacy|auto|2026-07-28] [--timeout-ms N]
//                        [--expect-notifications N] [--call TOOL ARGUMENTS_JSON]...
//                        -- COMMAND [ARG]...
//
// DIR is the folder `scripts/mcp-sdk --v2` prints. The server runs as COMMAND with ARGs and this
// process's whole environment (NUK_HOME included). --era picks the client's version negotiation:
//
//   legacy      (the default) the 2025 sequence: initialize, then notifications/initialized
//   auto        server/discover first (on a short-lived sibling process the SDK spawns from the
//               same command), staying modern when the server offers 2026-07-28, else falling
//               back to initialize on the session's own process
//   2026-07-28  modern at exactly that revision; no fallback, so a server that does not offer
//               it fails the connect (any other modern revision string is passed on as the pin)
//
// The client connects, lists the tools, makes each --call in order, then, with
// --expect-notifications N, waits until N notifications have arrived in all (bounded by
// --timeout-ms), and closes the server's input. Every notification the server sends that has no
// handler of the SDK's own is reported as it arrives. One line per step on standard output:
//
//   {"event":"initialized","era":E,"protocolVersion":V,"serverInfo":{...},"capabilities":{...},
//    "instructions":T}                                  E is "legacy" or "modern"
//   {"event":"notification","method":M,"params":P}     in arrival order, wherever it falls
//                                                      (one pushed at initialization may come
//                                                      before the "initialized" line)
//   {"event":"tools","tools":[...]}                    the tools/list result's tools
//   {"event":"result","tool":NAME,"result":{...}}      a tools/call result (content, isError)
//   {"event":"error","tool":NAME,"code":C,"message":M} a tools/call answered with an error
//   {"event":"notifications","count":N}                the awaited notifications all arrived
//   {"event":"closed"}
//
// Exit status 0 when every step ran (a tool's error is an event, not a failure); 1 when the
// client could not connect or list the tools, or fewer than N notifications arrived in time
// ({"event":"failed","message":M} before "closed"); 2 for a usage error.
import path from 'node:path';
import process from 'node:process';
import { pathToFileURL } from 'node:url';

const usageLine =
    'usage: node sdk2_client.mjs --sdk DIR [--era legacy|auto|2026-07-28] [--timeout-ms N] ' +
    '[--expect-notifications N] [--call TOOL ARGUMENTS_JSON]... -- COMMAND [ARG]...\n';

function usage(message) {
    process.stderr.write(`sdk2_client: ${message}\n${usageLine}`);
    process.exit(2);
}

function wholeNumber(flag, text, minimum) {
    const value = Number(text);
    if (!Number.isInteger(value) || value < minimum) {
        usage(`${flag} needs a whole number of at least ${minimum}, not ${text}`);
    }
    return value;
}

function parseArguments(argv) {
    const options = {
        sdk: undefined,
        era: 'legacy',
        timeoutMs: 60000,
        expectNotifications: 0,
        calls: [],
        command: undefined,
        args: [],
    };
    let i = 0;
    while (i < argv.length) {
        const arg = argv[i];
        if (arg === '--') {
            options.command = argv[i + 1];
            options.args = argv.slice(i + 2);
            break;
        } else if (arg === '--sdk' && i + 1 < argv.length) {
            options.sdk = argv[i + 1];
            i += 2;
        } else if (arg === '--era' && i + 1 < argv.length) {
            const era = argv[i + 1];
            if (era !== 'legacy' && era !== 'auto' && !/^\d{4}-\d{2}-\d{2}$/.test(era)) {
                usage(`--era takes legacy, auto or a protocol revision such as 2026-07-28, not ${era}`);
            }
            options.era = era;
            i += 2;
        } else if (arg === '--timeout-ms' && i + 1 < argv.length) {
            options.timeoutMs = wholeNumber('--timeout-ms', argv[i + 1], 1);
            i += 2;
        } else if (arg === '--expect-notifications' && i + 1 < argv.length) {
            options.expectNotifications = wholeNumber('--expect-notifications', argv[i + 1], 0);
            i += 2;
        } else if (arg === '--call' && i + 2 < argv.length) {
            let callArguments;
            try {
                callArguments = JSON.parse(argv[i + 2]);
            } catch (error) {
                usage(`the arguments of --call ${argv[i + 1]} are not JSON: ${error.message}`);
            }
            options.calls.push({ name: argv[i + 1], arguments: callArguments });
            i += 3;
        } else {
            usage(`unexpected argument ${arg}`);
        }
    }
    if (options.sdk === undefined) {
        usage('--sdk DIR is required');
    }
    if (options.command === undefined) {
        usage('the server command is missing after --');
    }
    return options;
}

function emit(event) {
    process.stdout.write(JSON.stringify(event) + '\n');
}

function versionNegotiation(era) {
    if (era === 'legacy') {
        return { mode: 'legacy' };
    }
    if (era === 'auto') {
        return { mode: 'auto' };
    }
    return { mode: { pin: era } };
}

const options = parseArguments(process.argv.slice(2));
const clientRoot = path.join(path.resolve(options.sdk), 'node_modules', '@modelcontextprotocol', 'client');
const clientModule = (file) => import(pathToFileURL(path.join(clientRoot, 'dist', file)).href);
const { Client } = await clientModule('index.mjs');
const { StdioClientTransport } = await clientModule('stdio.mjs');

// The SDK's own StdioClientTransport, not a subclass: in auto mode only that class probes on a
// disposable sibling process, the path a real user of this SDK takes.
const transport = new StdioClientTransport({
    command: options.command,
    args: options.args,
    env: { ...process.env },
    stderr: 'inherit',
});

const client = new Client(
    { name: 'kiv-test-client', version: '1.0.0' },
    { versionNegotiation: versionNegotiation(options.era) });

// Notifications without a handler of the SDK's own (such as a server's custom ones) land here,
// in either era; each is reported as it arrives and counted for --expect-notifications.
let received = 0;
let wakeWaiter;
client.fallbackNotificationHandler = async (notification) => {
    emit({ event: 'notification', method: notification.method, params: notification.params ?? null });
    received += 1;
    wakeWaiter?.();
};

// Resolves once `count` notifications have arrived in all, or with false when the time is up.
function notificationsArrived(count, timeoutMs) {
    if (received >= count) {
        return Promise.resolve(true);
    }
    return new Promise((resolve) => {
        const timer = setTimeout(() => {
            wakeWaiter = undefined;
            resolve(false);
        }, timeoutMs);
        wakeWaiter = () => {
            if (received >= count) {
                clearTimeout(timer);
                wakeWaiter = undefined;
                resolve(true);
            }
        };
    });
}

const requestOptions = { timeout: options.timeoutMs };
let status = 0;
try {
    await client.connect(transport, requestOptions);
    emit({
        event: 'initialized',
        era: client.getProtocolEra() ?? null,
        protocolVersion: client.getNegotiatedProtocolVersion() ?? null,
        serverInfo: client.getServerVersion() ?? null,
        capabilities: client.getServerCapabilities() ?? null,
        instructions: client.getInstructions() ?? null,
    });
    // 'bypass': every listing goes to the server, never to the SDK's response cache.
    const listed = await client.listTools(undefined, { ...requestOptions, cacheMode: 'bypass' });
    emit({ event: 'tools', tools: listed.tools });
    for (const call of options.calls) {
        try {
            const result = await client.callTool(
                { name: call.name, arguments: call.arguments }, requestOptions);
            emit({ event: 'result', tool: call.name, result });
        } catch (error) {
            emit({ event: 'error', tool: call.name, code: error.code ?? null, message: String(error.message) });
        }
    }
    if (options.expectNotifications > 0) {
        if (await notificationsArrived(options.expectNotifications, options.timeoutMs)) {
            emit({ event: 'notifications', count: received });
        } else {
            emit({
                event: 'failed',
                message: `${received} of ${options.expectNotifications} notifications arrived ` +
                    `within ${options.timeoutMs} ms`,
            });
            status = 1;
        }
    }
} catch (error) {
    emit({ event: 'failed', message: String(error?.message ?? error) });
    status = 1;
}
await client.close();
emit({ event: 'closed' });
process.exit(status);
