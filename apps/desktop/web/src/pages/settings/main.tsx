import "@/styles/app.css";
import { mountPage } from "@/lib/mount-page";
import { SettingsPage } from "./SettingsPage";

mountPage(<SettingsPage />);
