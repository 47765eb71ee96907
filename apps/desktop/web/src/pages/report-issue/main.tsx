import "@/styles/app.css";
import { mountPage } from "@/lib/mount-page";
import { ReportIssuePage } from "./ReportIssuePage";

mountPage(<ReportIssuePage />);
