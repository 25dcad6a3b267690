// The baseline of the MCP start-up benchmark: a minimal stdio server on the official MCP
// TypeScript SDK (pinned with the tests' client in tests/mcp-client), with one tool.
const sdk = new URL('../tests/mcp-client/node_modules/@modelcontextprotocol/sdk/dist/esm/', import.meta.url);
const { McpServer } = await import(new URL('server/mcp.js', sdk));
const { StdioServerTransport } = await import(new URL('server/stdio.js', sdk));

const server = new McpServer({ name: 'baseline', version: '1.0.0' });
server.registerTool('ping', { description: 'answers pong' }, async () => ({
  content: [{ type: 'text', text: 'pong' }],
}));
await server.connect(new StdioServerTransport());
