import "./shared-fx02.js";
console.log("settings");
