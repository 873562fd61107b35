import { defineConfig } from "vite";
import { agentPrefixes } from "./src/routes";

// The agent serves the built files from ui/dist; during `npm run dev` the
// agent's routes are passed through to the agent on port 3000.
const agent = process.env.ORVO_AGENT_URL ?? "http://127.0.0.1:3000";

export default defineConfig({
  base: "/",
  build: { outDir: "dist", emptyOutDir: true, assetsInlineLimit: 0 },
  server: { proxy: Object.fromEntries(agentPrefixes.map((r) => [r, agent])) },
});
