import { greet } from "./vendor-0b7e91.js";
document.getElementById("root").textContent = greet("fixture");
