// A real MCP client for the tests: the official TypeScript SDK's Client over its
// StdioClientTransport, started against a server command, reporting what it saw as JSON lines.
//
//   node sdk_client.mjs --sdk DIR [--timeout-ms N] [--call TOOL ARGUMENTS_JSON]... -- COMMAND [ARG]...
//
// DIR is the folder scripts/mcp-sdk prints. The server runs as COMMAND with ARGs and this
// process's whole environment (NUK_HOME included). The client connects (initialize, then
// notifications/initialized), lists the tools, makes each --call in order, and closes the
// server's input. One line per step on standard output:
//
//   {"event":"initialized","protocolVersion":V,"serverInfo":{...},"capabilities":{...},"instructions":T}
//   {"event":"tools","tools":[...]}                    the tools/list result's tools, as sent
//   {"event":"result","tool":NAME,"result":{...}}      a tools/call result (content, isError)
//   {"event":"error","tool":NAME,"code":C,"message":M} a tools/call answered with an error
//   {"event":"closed"}
//
// Exit status 0 when every step ran (a tool's error is an event, not a failure); 1 when the
// client could not connect or list the tools ({"event":"failed","message":M} last); 2 for a
// usage error.
import path from 'node:path';
import process from 'node:process';
import { pathToFileURL } from 'node:url';

function usage(message) {
    process.stderr.write(`sdk_client: ${message}\n` +
        'usage: node sdk_client.mjs --sdk DIR [--timeout-ms N] [--call TOOL ARGUMENTS_JSON]... -- COMMAND [ARG]...\n');
    process.exit(2);
}

function parseArguments(argv) {
    const options = { sdk: undefined, timeoutMs: 60000, calls: [], command: undefined, args: [] };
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
        } else if (arg === '--timeout-ms' && i + 1 < argv.length) {
            options.timeoutMs = Number(argv[i + 1]);
            if (!Number.isInteger(options.timeoutMs) || options.timeoutMs <= 0) {
                usage(`--timeout-ms needs a whole number of milliseconds, not ${argv[i + 1]}`);
            }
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

const options = parseArguments(process.argv.slice(2));
const sdkRoot = path.join(path.resolve(options.sdk), 'node_modules', '@modelcontextprotocol', 'sdk');
const sdkModule = (file) => import(pathToFileURL(path.join(sdkRoot, 'dist', 'esm', file)).href);
const { Client } = await sdkModule('client/index.js');
const { StdioClientTransport } = await sdkModule('client/stdio.js');

const transport = new StdioClientTransport({
    command: options.command,
    args: options.args,
    env: { ...process.env },
    stderr: 'inherit',
});

// The client keeps the protocol version the server answered to itself; read it off the wire.
let protocolVersion;
let onmessage;
Object.defineProperty(transport, 'onmessage', {
    get: () => onmessage,
    set: (handler) => {
        onmessage = handler && ((message, extra) => {
            if (protocolVersion === undefined && message?.result?.protocolVersion !== undefined) {
                protocolVersion = message.result.protocolVersion;
            }
            return handler(message, extra);
        });
    },
});

const client = new Client({ name: 'kiv-test-client', version: '1.0.0' });
const requestOptions = { timeout: options.timeoutMs };
let status = 0;
try {
    await client.connect(transport, requestOptions);
    emit({
        event: 'initialized',
        protocolVersion,
        serverInfo: client.getServerVersion(),
        capabilities: client.getServerCapabilities(),
        instructions: client.getInstructions(),
    });
    const listed = await client.listTools(undefined, requestOptions);
    emit({ event: 'tools', tools: listed.tools });
    for (const call of options.calls) {
        try {
            const result = await client.callTool(
                { name: call.name, arguments: call.arguments }, undefined, requestOptions);
            emit({ event: 'result', tool: call.name, result });
        } catch (error) {
            emit({ event: 'error', tool: call.name, code: error.code ?? null, message: String(error.message) });
        }
    }
} catch (error) {
    emit({ event: 'failed', message: String(error?.message ?? error) });
    status = 1;
}
await client.close();
emit({ event: 'closed' });
process.exit(status);
